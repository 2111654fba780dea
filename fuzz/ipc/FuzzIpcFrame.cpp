// A channel's byte stream from a peer: cut into frames, each payload loaded as a collection, and
// what loads saved again into a frame that reads back the same.
#include "IpcFrame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    // Before the handshake nothing longer than one is taken, however the length field reads.
    qvipc::CFrameReader first;
    first.SetMaxLength(qvipc::FRAME_HEADER_SIZE);
    first.Append(data, size);
    qvipc::Frame frame;
    if (first.Next(frame) == qvipc::CFrameReader::Status::Frame && !frame.payload.empty()) __builtin_trap();
  }
  qvipc::CFrameReader reader;
  // Fed in two parts, as a socket may split the stream anywhere.
  size_t half = size / 2;
  reader.Append(data, half);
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
    if (frame.payload.size() > qvipc::MAX_FRAME_SIZE) __builtin_trap();
    qv::CObjectPtr<qv::IObject> message;
    if (FAILED(qvipc::LoadPayload(frame.payload, message.Receive()))) {
      if (message) __builtin_trap();
      continue;
    }
    std::string again;
    if (FAILED(qvipc::EncodeFrame(frame.kind, frame.type, frame.requestId, frame.result, message, again))) continue;
    qvipc::CFrameReader check;
    check.Append(reinterpret_cast<const uint8_t*>(again.data()), again.size());
    qvipc::Frame reread;
    if (check.Next(reread) != qvipc::CFrameReader::Status::Frame || reread.requestId != frame.requestId) __builtin_trap();
    qv::CObjectPtr<qv::IObject> loaded;
    if (FAILED(qvipc::LoadPayload(reread.payload, loaded.Receive()))) __builtin_trap();
  }
  return 0;
}
