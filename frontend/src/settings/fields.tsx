// Fields whose text is turned into a stored value on every change. While the user types, the field
// keeps the text as typed (so "a," does not lose its comma at once); when it is left, it shows the
// stored value again in its usual form.
import { useState, type InputHTMLAttributes } from "react";
import { typedNumber } from "./edits";

type InputProps = Omit<InputHTMLAttributes<HTMLInputElement>, "value" | "onChange" | "type">;

// The text as typed while the field has it, the stored value's text once it is left.
function useDraft(shown: string, onText: (text: string) => void) {
  const [draft, setDraft] = useState<string | null>(null);
  return {
    value: draft ?? shown,
    onChange: (event: { target: { value: string } }) => {
      setDraft(event.target.value);
      onText(event.target.value);
    },
    onBlur: () => setDraft(null),
  };
}

export function DraftInput({
  shown,
  onText,
  ...rest
}: InputProps & { shown: string; onText: (text: string) => void; type?: string }) {
  return <input {...rest} {...useDraft(shown, onText)} />;
}

export function NumberInput({
  value,
  onValue,
  ...rest
}: InputProps & { value: number; onValue: (value: number) => void }) {
  return <DraftInput {...rest} type="number" shown={String(value)} onText={(text) => onValue(typedNumber(text))} />;
}

export function DraftTextArea({
  shown,
  onText,
  ...rest
}: {
  shown: string;
  onText: (text: string) => void;
  rows?: number;
  className?: string;
}) {
  return <textarea {...rest} {...useDraft(shown, onText)} />;
}
