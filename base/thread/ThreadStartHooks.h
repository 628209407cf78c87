#pragma once

// Functions run first thing on every thread the framework starts. Other subsystems use them to
// prepare per-thread state (crash capture gives each thread its own signal stack this way).

namespace Vey::Thread {

using ThreadStartHook = void (*)();

inline constexpr int kMaxThreadStartHooks = 8;

// False when the list is full. A hook already in the list is kept once.
bool AddThreadStartHook(ThreadStartHook hook);
void RemoveThreadStartHook(ThreadStartHook hook);

// Runs the hooks on the calling thread. Threads started by Thread::Begin run them by themselves;
// code that starts a thread another way calls this at the top of the thread's function.
void RunThreadStartHooks();

} // namespace Vey::Thread
