// A channel's byte stream from a peer: cut into frames, each payload loaded as a collection, and
// what loads saved again into a frame that reads back the same. A second reader takes every
// collection into a stream of its own, as a large one is read, and must cut the same frames.
#include "IpcFrame.h"

namespace {

bool SameFrame(const qvipc::Frame& a, const qvipc::Frame& b) {
  if (a.kind != b.kind || a.type != b.type || a.requestId != b.requestId || a.result != b.result ||
      a.PayloadSize() != b.PayloadSize())
    return false;
  qv::CObjectPtr<qv::IObject> first, second;
  return SUCCEEDED(qvipc::LoadPayload(a, first.Receive())) == SUCCEEDED(qvipc::LoadPayload(b, second.Receive()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    // Before the handshake nothing longer than one is taken, however the length field reads.
    qvipc::CFrameReader first;
    first.SetMaxLength(qvipc::FRAME_HEADER_SIZE);
    first.Append(data, size);
    qvipc::Frame frame;
    if (first.Next(frame) == qvipc::CFrameReader::Status::Frame && frame.PayloadSize() != 0) __builtin_trap();
  }
  qvipc::CFrameReader reader;
  qvipc::CFrameReader streams(1);
  // Fed in two parts, as a socket may split the stream anywhere; the second reader a byte at a time
  // into the stream under way where it can.
  size_t half = size / 2;
  reader.Append(data, half);
  size_t fed = 0;
  const auto feedOne = [&] {
    size_t room = 0;
    if (uint8_t* body = streams.BodyRoom(&room)) {
      *body = data[fed];
      streams.Commit(1);
    } else {
      streams.Append(data + fed, 1);
    }
    ++fed;
  };
  bool second = false;
  for (;;) {
    qvipc::Frame frame;
    qvipc::CFrameReader::Status status = reader.Next(frame);
    if (status == qvipc::CFrameReader::Status::Bad) break;
    if (status == qvipc::CFrameReader::Status::More) {
      if (second) break;
      reader.Append(data + half, size - half);
      second = true;
      continue;
    }
    if (frame.PayloadSize() > qvipc::MAX_FRAME_SIZE) __builtin_trap();
    // The same frame from the other reader, fed as far as it needs.
    qvipc::Frame other;
    qvipc::CFrameReader::Status otherStatus;
    while ((otherStatus = streams.Next(other)) == qvipc::CFrameReader::Status::More && fed < size) feedOne();
    if (otherStatus != qvipc::CFrameReader::Status::Frame || !SameFrame(frame, other)) __builtin_trap();
    qv::CObjectPtr<qv::IObject> message;
    if (FAILED(qvipc::LoadPayload(frame, message.Receive()))) {
      if (message) __builtin_trap();
      continue;
    }
    qvipc::COutFrame again;
    if (FAILED(qvipc::EncodeFrame(frame.kind, frame.type, frame.requestId, frame.result, message, again))) continue;
    qvipc::CFrameReader check;
    const std::string_view bytes = again.Bytes();
    check.Append(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    qvipc::Frame reread;
    if (check.Next(reread) != qvipc::CFrameReader::Status::Frame || reread.requestId != frame.requestId) __builtin_trap();
    qv::CObjectPtr<qv::IObject> loaded;
    if (FAILED(qvipc::LoadPayload(reread, loaded.Receive()))) __builtin_trap();
  }
  return 0;
}
