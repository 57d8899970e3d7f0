// The file channel's two binary formats, little-endian: data frames on
// "file" (a 31-byte header, the name in the first frame, then the payload)
// and the 28-byte feedback records on "file_feedback".
export const kChunkMagic = 0x514b564d;
export const kFeedbackMagic = 0x514b5643;
export const kChunkHeader = 31;
export const kFeedbackBytes = 28;
export const kFlagFirst = 0x01;
export const kFlagLast = 0x02;
export const kFlagCancel = 0x04;

export const kProgress = 0;
export const kComplete = 1;
export const kFailed = 2;
export const kCancelled = 3;

export function encodeChunk(id, offset, total, payload, name, first, last) {
  const nameBytes = first && name ? new TextEncoder().encode(name) : new Uint8Array(0);
  const frame = new Uint8Array(kChunkHeader + nameBytes.length + payload.length);
  const view = new DataView(frame.buffer);
  view.setUint32(0, kChunkMagic, true);
  view.setUint32(4, id >>> 0, true);
  view.setBigUint64(8, BigInt(offset), true);
  view.setBigUint64(16, BigInt(total), true);
  view.setUint32(24, payload.length, true);
  view.setUint16(28, nameBytes.length, true);
  view.setUint8(30, (first ? kFlagFirst : 0) | (last ? kFlagLast : 0));
  frame.set(nameBytes, kChunkHeader);
  frame.set(payload, kChunkHeader + nameBytes.length);
  return frame;
}

// Tells the receiver to drop file `id`, and any part of it it has.
export function encodeCancel(id, total) {
  const frame = new Uint8Array(kChunkHeader);
  const view = new DataView(frame.buffer);
  view.setUint32(0, kChunkMagic, true);
  view.setUint32(4, id >>> 0, true);
  view.setBigUint64(16, BigInt(total), true);
  view.setUint8(30, kFlagCancel);
  return frame;
}

// Null for anything that is not a whole data frame.
export function decodeChunk(buffer) {
  if (!(buffer instanceof ArrayBuffer) || buffer.byteLength < kChunkHeader) return null;
  const view = new DataView(buffer);
  if (view.getUint32(0, true) !== kChunkMagic) return null;
  const offset = Number(view.getBigUint64(8, true));
  const total = Number(view.getBigUint64(16, true));
  const length = view.getUint32(24, true);
  const nameLength = view.getUint16(28, true);
  if (kChunkHeader + nameLength + length !== buffer.byteLength || offset + length > total) return null;
  return {
    id: view.getUint32(4, true),
    offset,
    total,
    flags: view.getUint8(30),
    name: new TextDecoder().decode(new Uint8Array(buffer, kChunkHeader, nameLength)),
    payload: new Uint8Array(buffer, kChunkHeader + nameLength, length),
  };
}

export function encodeFeedback(id, received, total, status) {
  const record = new Uint8Array(kFeedbackBytes);
  const view = new DataView(record.buffer);
  view.setUint32(0, kFeedbackMagic, true);
  view.setUint32(4, id >>> 0, true);
  view.setBigUint64(8, BigInt(received), true);
  view.setBigUint64(16, BigInt(total), true);
  view.setUint32(24, status, true);
  return record;
}

export function decodeFeedback(buffer) {
  if (!(buffer instanceof ArrayBuffer) || buffer.byteLength !== kFeedbackBytes) return null;
  const view = new DataView(buffer);
  if (view.getUint32(0, true) !== kFeedbackMagic) return null;
  return {
    id: view.getUint32(4, true),
    received: Number(view.getBigUint64(8, true)),
    total: Number(view.getBigUint64(16, true)),
    status: view.getUint32(24, true),
  };
}
