// The fields of secrets (settings/SecretField.tsx) stand in frames of their own: a test reaches each one
// through its frame, which is named by the field's placeholder.
export function secretField(placeholder: string, within: ParentNode = document): HTMLInputElement | null {
  const frame = within.querySelector<HTMLIFrameElement>(`iframe.secret-frame[title="${placeholder}"]`);
  return frame?.contentDocument?.querySelector<HTMLInputElement>("input") ?? null;
}
