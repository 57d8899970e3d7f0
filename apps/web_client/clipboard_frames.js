// The host's "web-clipboard" protocol: every frame starts with four
// little-endian 32-bit words (type, request id, word 3, word 4); only a
// text chunk (type 1) carries a payload, word 3 being the whole text's
// length and word 4 the chunk's offset.
export const kChunk = 1;
export const kApplied = 2;
export const kRefused = 3;
export const kHello = 4;
export const kHelloReply = 5;
export const kRead = 6;
export const kNoText = 7;
export const kWriteEmpty = 8;

export const kMaxTextBytes = 131072;
export const kChunkPayload = 16368;
const kHeader = 16;

export function encodeFrame(type, id, word3 = 0, word4 = 0, payload = new Uint8Array(0)) {
  const frame = new Uint8Array(kHeader + payload.length);
  const view = new DataView(frame.buffer);
  [type, id, word3, word4].forEach((word, i) => view.setUint32(4 * i, word >>> 0, true));
  frame.set(payload, kHeader);
  return frame;
}

// Null for a frame too short to hold the header.
export function decodeFrame(buffer) {
  if (!(buffer instanceof ArrayBuffer) || buffer.byteLength < kHeader) return null;
  const view = new DataView(buffer);
  const [type, id, word3, word4] = [0, 1, 2, 3].map((i) => view.getUint32(4 * i, true));
  return { type, id, word3, word4, payload: new Uint8Array(buffer, kHeader) };
}

// The frames of a write of `text` under `id`: an empty text is one "write
// empty"; a longer one than the host takes is null.
export function writeFrames(id, text) {
  const bytes = new TextEncoder().encode(text);
  if (bytes.length === 0) return [encodeFrame(kWriteEmpty, id)];
  if (bytes.length > kMaxTextBytes) return null;
  const frames = [];
  for (let offset = 0; offset < bytes.length; offset += kChunkPayload) {
    frames.push(encodeFrame(kChunk, id, bytes.length, offset, bytes.subarray(offset, offset + kChunkPayload)));
  }
  return frames;
}

// Texts arriving in chunks, one per request id (0 for the host's pushes).
export class TextAssembler {
  constructor() {
    this.texts = new Map();
  }

  // The whole text once its last chunk came, else null; a chunk that does
  // not fit the text it belongs to drops that text.
  add(frame) {
    const { id, word3: total, word4: offset, payload } = frame;
    if (total === 0 || total > kMaxTextBytes || offset + payload.length > total) {
      this.texts.delete(id);
      return null;
    }
    let entry = this.texts.get(id);
    if (offset === 0) {
      entry = { bytes: new Uint8Array(total), filled: 0 };
      this.texts.set(id, entry);
    }
    if (!entry || entry.bytes.length !== total || offset !== entry.filled) {
      this.texts.delete(id);
      return null;
    }
    entry.bytes.set(payload, offset);
    entry.filled += payload.length;
    if (entry.filled < total) return null;
    this.texts.delete(id);
    return new TextDecoder().decode(entry.bytes);
  }
}
