// Fields whose text is turned into a stored value on every change. While the user types, the field
// keeps the text as typed (so "a," does not lose its comma at once); when it is left, it shows the
// stored value again in its usual form.
import { useState, type InputHTMLAttributes } from "react";
import { typedNumber } from "./edits";

type InputProps = Omit<InputHTMLAttributes<HTMLInputElement>, "value" | "onChange" | "type">;

export function DraftInput({
  shown,
  onText,
  ...rest
}: InputProps & { shown: string; onText: (text: string) => void; type?: string }) {
  const [draft, setDraft] = useState<string | null>(null);
  return (
    <input
      {...rest}
      value={draft ?? shown}
      onChange={(event) => {
        setDraft(event.target.value);
        onText(event.target.value);
      }}
      onBlur={() => setDraft(null)}
    />
  );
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
  const [draft, setDraft] = useState<string | null>(null);
  return (
    <textarea
      {...rest}
      value={draft ?? shown}
      onChange={(event) => {
        setDraft(event.target.value);
        onText(event.target.value);
      }}
      onBlur={() => setDraft(null)}
    />
  );
}
