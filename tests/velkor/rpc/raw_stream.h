#pragma once
// A streaming call on any method path with request and reply bytes encoded by hand (for services
// whose stubs the tests do not have), driven step by step.

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

namespace testlib {

class RawStream {
 public:
  RawStream(std::shared_ptr<grpc::Channel> channel, const std::string& path,
            std::chrono::seconds deadline = std::chrono::seconds(30))
      : stub_(std::move(channel)) {
    ctx_.set_deadline(std::chrono::system_clock::now() + deadline);
    call_ = stub_.PrepareCall(&ctx_, path, &cq_);
    call_->StartCall(tag());
    started_ = next();
  }
  ~RawStream() {
    if (!finished_) ctx_.TryCancel();
    if (call_ && !finished_) (void)finish();
    cq_.Shutdown();
    void* t;
    bool ok;
    while (cq_.Next(&t, &ok)) {
    }
  }

  bool started() const { return started_; }
  bool write(const std::string& bytes) {
    grpc::Slice s(bytes);
    grpc::ByteBuffer b(&s, 1);
    call_->Write(b, tag());
    return next();
  }
  bool writesDone() {
    call_->WritesDone(tag());
    return next();
  }
  // false once the server has ended the stream.
  bool read(std::string* out) {
    grpc::ByteBuffer b;
    call_->Read(&b, tag());
    if (!next()) return false;
    out->clear();
    std::vector<grpc::Slice> slices;
    (void)b.Dump(&slices);
    for (auto& sl : slices) out->append(reinterpret_cast<const char*>(sl.begin()), sl.size());
    return true;
  }
  grpc::Status finish() {
    grpc::Status s;
    call_->Finish(&s, tag());
    next();
    finished_ = true;
    return s;
  }
  bool finished() const { return finished_; }

 private:
  void* tag() { return this; }
  bool next() {
    void* t;
    bool ok = false;
    return cq_.Next(&t, &ok) && ok;
  }

  grpc::GenericStub stub_;
  grpc::ClientContext ctx_;
  grpc::CompletionQueue cq_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call_;
  bool started_ = false;
  bool finished_ = false;
};

// Protobuf wire form, enough for the tests' hand-made messages.
inline std::string varint(uint64_t n) {
  std::string out;
  while (n >= 0x80) {
    out += static_cast<char>((n & 0x7F) | 0x80);
    n >>= 7;
  }
  out += static_cast<char>(n);
  return out;
}
inline std::string lenField(int num, const std::string& data) {
  std::string out = varint(static_cast<uint64_t>(num) << 3 | 2);
  out += varint(data.size());
  out += data;
  return out;
}

}  // namespace testlib
