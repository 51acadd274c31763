// Fields whose text is turned into a stored value on every change. While the user types, the field
// keeps the text as typed (so "a," does not lose its comma at once); when it is left, it shows the
// stored value again in its usual form.
import { useContext, useState, type InputHTMLAttributes } from "react";
import { typedNumber } from "./edits";
import { FieldChecksContext } from "./fieldError";
import { fieldLabel } from "./settingsEdits";

type InputProps = Omit<InputHTMLAttributes<HTMLInputElement>, "value" | "onChange" | "type">;

// The text as typed while the field has it, the stored value's text once it is left; a text that is
// no value (`held`) stays as typed, so the field shows what its error is about.
function useDraft(shown: string, onText: (text: string) => void, held = false) {
  const [draft, setDraft] = useState<string | null>(null);
  return {
    value: draft ?? shown,
    onChange: (event: { target: { value: string } }) => {
      setDraft(event.target.value);
      onText(event.target.value);
    },
    onBlur: () => {
      if (!held) setDraft(null);
    },
  };
}

function DraftField({
  shown,
  onText,
  held,
  ...rest
}: InputProps & { shown: string; onText: (text: string) => void; type?: string; held?: boolean }) {
  return <input {...rest} {...useDraft(shown, onText, held)} />;
}

export function DraftInput(props: InputProps & { shown: string; onText: (text: string) => void; type?: string }) {
  return <DraftField {...props} />;
}

// A number field of the settings record, keyed like the refusals of the core name it ("max_steps",
// "budgets.day.hard_usd"). It stores every number typed, 0 included; left empty, or holding a number
// that `check` refuses (what follows the field's name in the error, as the core would say it), it
// stores nothing and is an error that names the field until it holds a number it takes or the edits are
// dropped. Each such field keeps its own error, however many there are.
export function NumberInput({
  field,
  value,
  onValue,
  check,
  ...rest
}: InputProps & {
  field: string;
  value: number;
  onValue: (value: number) => void;
  check?: (value: number) => string | null;
}) {
  const checks = useContext(FieldChecksContext);
  const held = field in checks.invalid;
  return (
    <DraftField
      key={checks.generation}
      {...rest}
      type="number"
      shown={String(value)}
      held={held}
      aria-invalid={held || undefined}
      onText={(text) => {
        const number = typedNumber(text);
        if (number === null) {
          checks.report(field, `${fieldLabel(field)}: enter a number`);
          return;
        }
        const problem = check?.(number) ?? null;
        if (problem !== null) {
          checks.report(field, `${fieldLabel(field)} ${problem}`);
          return;
        }
        checks.report(field, null);
        onValue(number);
      }}
    />
  );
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
