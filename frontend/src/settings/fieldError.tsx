// A refused "Save settings" is shown as an error at the top of the page and, when its text names a
// field of the page, again right next to that field.
import { createContext, useContext } from "react";

export interface SaveError {
  text: string;
  // The field it names, keyed as `fieldOfError` keys them, or null.
  field: string | null;
}

export const SaveErrorContext = createContext<SaveError | null>(null);

export function FieldError({ field }: { field: string }) {
  const error = useContext(SaveErrorContext);
  if (error?.field !== field) return null;
  return <span className="field-error">{error.text}</span>;
}
