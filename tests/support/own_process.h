// Some state lives once per process and cannot be undone: the bridge's
// installed configuration, the extension's change journal, an environment
// set once. A test that sets or needs such state runs in a process of its
// own, so that the whole binary passes as one process as well as one test
// per process:
//
//   TEST(ChangeJournal, Records) {
//     if (!test_support::in_own_process()) return;  // ran in a process of its own
//     ...
//   }
//
// Where this test is the only one the process runs, in_own_process() is
// true at once. Otherwise it starts this binary again for this one test,
// waits for it, fails the test with that process's output unless its one
// test passed there, and returns false; in that process it returns true.
#pragma once

namespace tolvo::test_support {

[[nodiscard]] bool in_own_process();

}  // namespace tolvo::test_support
