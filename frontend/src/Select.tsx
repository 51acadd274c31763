// A drop-down over a fixed list of typed values. The DOM holds every value as text; the component
// turns the chosen text back into the value it came from, so no view casts or parses what it chose.
import type { SelectHTMLAttributes } from "react";

// A value and the label shown for it.
export type Choice<T> = readonly [value: T, label: string];

type SelectProps = Omit<SelectHTMLAttributes<HTMLSelectElement>, "value" | "onChange" | "children">;

export function Select<T extends string | number>({
  value,
  choices,
  onChange,
  ...rest
}: SelectProps & { value: T; choices: readonly Choice<T>[]; onChange: (value: T) => void }) {
  return (
    <select
      {...rest}
      value={String(value)}
      onChange={(event) => {
        const chosen = choices.find(([choice]) => String(choice) === event.target.value);
        if (chosen) onChange(chosen[0]);
      }}
    >
      {choices.map(([choice, label]) => (
        <option key={String(choice)} value={String(choice)}>
          {label}
        </option>
      ))}
    </select>
  );
}
