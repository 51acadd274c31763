// The pictures of messages read without their data. A page of a chat's history is read so: a chat of
// screenshots would bring megabytes of them with every page, most of which the reader never looks at,
// and a climb to its start (Home) would carry them all. Each such picture knows where its data comes
// from: its message, read again whole when its thumbnail is drawn or the picture opened, and kept no
// longer than that takes.
import type { Message, PartImage } from "../types";

// Reads a message of the chat whole, by its id; null when it can no longer be found where it was.
export type MessageReader = (messageId: string) => Promise<Message | null>;

interface Source {
  read: MessageReader;
  messageId: string;
  // Which of the message's pictures (imagePartsOf) it is.
  index: number;
}
const sources = new WeakMap<PartImage, Source>();

// A message's pictures in order, those of its tool results among them.
export function imagePartsOf(message: Message): PartImage[] {
  const found: PartImage[] = [];
  for (const part of message.parts) {
    if (part.type === "image") found.push(part);
    else if (part.type === "tool_result")
      for (const inner of part.parts ?? []) if (inner.type === "image") found.push(inner);
  }
  return found;
}

// Notes that `messages` were read without their pictures' data, which `read` reads.
export function readWithoutPictures(messages: readonly Message[], read: MessageReader): void {
  for (const message of messages)
    imagePartsOf(message).forEach((part, index) => {
      if (part.data_b64 === "") sources.set(part, { read, messageId: message.id, index });
    });
}

// The picture's data: its own, or, for one read without it, read with its message. Fails when the
// message cannot be read, or no longer holds the picture.
export async function pictureData(part: PartImage): Promise<string> {
  const source = sources.get(part);
  if (!source) return part.data_b64;
  const message = await source.read(source.messageId);
  const whole = message === null ? undefined : imagePartsOf(message)[source.index];
  if (whole === undefined) throw new Error("the picture's message cannot be read");
  return whole.data_b64;
}
