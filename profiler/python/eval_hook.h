#pragma once
// The interpreter's frame-evaluation hook: installation, its self-test and its removal after
// profiling has broken.

namespace kestrovin::python {

// Starts a one-shot thread that puts the interpreter's default frame evaluator back, when the
// interpreter is initialised.
void schedule_reinstall_default_eval_function();

}  // namespace kestrovin::python
