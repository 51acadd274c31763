// The text and the images of the next message, and its "Send". The draft stays here until the
// session takes it, and comes back when the send fails; a draft of spaces alone without an image is
// not sent.
import { useRef, useState } from "react";
import type { ImageInput } from "../types";
import { readFileAsBase64 } from "./chatHelpers";
import type { Draft, DraftHandover } from "./useChatSession";

const IMAGE_TYPES = "image/png,image/jpeg,image/webp,image/gif";

export function Composer({
  estop,
  busy,
  onSend,
  onError,
}: {
  estop: boolean;
  // A message is on its way or its run goes on: "Send" waits.
  busy: boolean;
  // Sends the draft; `taken` clears the composer once the draft has left it, `returned` brings it back.
  onSend: (draft: Draft, handover: DraftHandover) => Promise<void>;
  onError: (text: string) => void;
}) {
  const [text, setText] = useState("");
  const [attachments, setAttachments] = useState<ImageInput[]>([]);
  const fileInput = useRef<HTMLInputElement>(null);

  const send = async () => {
    if (estop || busy) return;
    if (text.trim() === "" && attachments.length === 0) return;
    const draft = { text, images: attachments };
    await onSend(draft, {
      taken: () => {
        setText("");
        setAttachments([]);
      },
      // Whatever was typed meanwhile stays, after the draft.
      returned: () => {
        setText((typed) => (typed === "" ? draft.text : `${draft.text}\n${typed}`));
        setAttachments((added) => [...draft.images, ...added]);
      },
    });
  };

  const attach = async (files: FileList | null) => {
    const chosen = Array.from(files ?? []);
    if (fileInput.current) fileInput.current.value = "";
    const added: ImageInput[] = [];
    for (const file of chosen) {
      try {
        added.push({ mime: file.type, data_b64: await readFileAsBase64(file) });
      } catch (error) {
        onError(String(error));
      }
    }
    setAttachments((list) => [...list, ...added]);
  };

  return (
    <div className="composer">
      {attachments.length > 0 && (
        <div className="attachments">
          {attachments.map((image, i) => (
            <img
              key={i}
              className="thumb"
              alt="attachment"
              src={`data:${image.mime};base64,${image.data_b64}`}
              onClick={() => setAttachments((list) => list.filter((_, j) => j !== i))}
            />
          ))}
        </div>
      )}
      <div className="composer-row">
        <textarea
          value={text}
          disabled={estop}
          placeholder={
            estop ? "Emergency stop is active — click Resume first." : "Ask Tolvar Agent… (Ctrl+Enter to send)"
          }
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && e.ctrlKey) {
              e.preventDefault();
              void send();
            }
          }}
        />
        <button type="button" title="Attach image" aria-label="Attach image" onClick={() => fileInput.current?.click()}>
          📎
        </button>
        <input
          ref={fileInput}
          type="file"
          multiple
          accept={IMAGE_TYPES}
          hidden
          onChange={(e) => void attach(e.target.files)}
        />
        <button type="button" className="primary" disabled={estop || busy} onClick={() => void send()}>
          Send
        </button>
      </div>
    </div>
  );
}
