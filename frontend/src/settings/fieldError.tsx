// A refused "Save settings" is shown as an error at the top of the page and, when its text names a
// field of the page, again right next to that field for as long as the field holds the value that was
// refused. A number field left empty is an error of its own, shown next to it from the moment it is
// emptied; the page does not save while one is.
import { createContext, useContext } from "react";
import type { AppSettings } from "../types";

export interface SaveError {
  text: string;
  // The field it names, keyed as `fieldOfError` keys them, or null.
  field: string | null;
  // The settings the core refused; absent for a failure of the page's own.
  sent?: AppSettings;
}

export const SaveErrorContext = createContext<SaveError | null>(null);

// The page's number fields that hold no number, by field key, with the text that says so.
export interface FieldChecks {
  invalid: Readonly<Record<string, string>>;
  report(field: string, problem: string | null): void;
  // Changes when the page drops its edits: the fields then show the stored values again.
  generation: number;
}

export const FieldChecksContext = createContext<FieldChecks>({ invalid: {}, report: () => {}, generation: 0 });

export function FieldError({ field }: { field: string }) {
  const error = useContext(SaveErrorContext);
  const { invalid } = useContext(FieldChecksContext);
  const text = invalid[field] ?? (error?.field === field ? error.text : null);
  if (text === null) return null;
  return <span className="field-error">{text}</span>;
}
