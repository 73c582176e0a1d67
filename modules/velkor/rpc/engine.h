#pragma once
// gRPC's event engine for the agent. gRPC 1.51 runs closures of its own on the process's default
// engine (the end of every stream, the synchronous services' work, timers of its filters), and its
// stock engine keeps one thread per core for as long as the process lives, idle or not; the I/O
// itself goes through gRPC's older layer, which never asks the engine. This engine keeps one thread
// while idle and adds threads while work waits; an added thread leaves after a quiet while.

#include <grpc/event_engine/event_engine.h>

#include <chrono>
#include <memory>

namespace velkor {

struct LeanEngineLimits {
  int maxThreads = 64;                     // work beyond them waits for a free thread
  std::chrono::milliseconds linger{2000};  // how long an added thread waits for work before it leaves
};

// The engine; exposed for its tests.
std::unique_ptr<grpc_event_engine::experimental::EventEngine> makeLeanEngine(LeanEngineLimits limits = {});
// The threads an engine made by makeLeanEngine runs now.
int leanEngineThreads(grpc_event_engine::experimental::EventEngine& engine);

// Before anything of gRPC starts: every engine gRPC makes from then on is a lean one.
void useLeanEventEngine();

}  // namespace velkor
