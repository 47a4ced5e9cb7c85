// The out-of-memory tests' operator new (this program's own, replacing the
// standard one): it fails allocations on cue, on every thread. Allocations
// are counted from FailAt on; allocation `n` (0: the next one) fails, once or
// with every one after it. A failure throws std::bad_alloc from the throwing
// forms and answers null from the nothrow forms, as the standard one does.
#pragma once

namespace kwtest::alloc {

enum class Failing { Once, FromThereOn };

// Starts counting; allocation `n` fails as `how` says (n < 0: none fails,
// the allocations are only counted).
void FailAt(long n, Failing how);
// Stops counting and failing; answers whether an allocation failed since
// FailAt.
bool Stop();
// The allocations counted since FailAt.
long Counted();

} // namespace kwtest::alloc
