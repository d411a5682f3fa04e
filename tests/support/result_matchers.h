// gmock matchers for common::Result and common::Status, so a test states what
// it expects of an outcome and a failure prints the error's code and text:
//
//   EXPECT_THAT(write_file_atomic(path, "x"), IsOk());
//   EXPECT_THAT(parse_u64("42"), IsOkAndHolds(42u));
//   EXPECT_THAT(read_file(missing), ErrorIs(Code::kNotFound));
//   EXPECT_THAT(send(...), ErrorIs(Code::kUnavailable, HasSubstr("reset")));
#pragma once

#include <gmock/gmock.h>

#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

#include "common/result.h"

namespace tolvo::common {

// How gtest shows an Error in a failure message.
inline void PrintTo(const Error& error, std::ostream* os) {
  *os << code_name(error.code) << " \"" << error.message << "\"";
}

}  // namespace tolvo::common

namespace tolvo::test_support {

// It asks for just has_value() and error(), so it works on a Status as well as on a Result. The
// code and message go to the listener, because gtest would otherwise show no reason for the
// mismatch.
MATCHER(IsOk, negation ? "is an error" : "is a value") {
  if (arg.has_value()) return true;
  *result_listener << "which failed with " << common::code_name(arg.error().code) << " \""
                   << arg.error().message << "\"";
  return false;
}

namespace internal {

template <class ResultRef>
class IsOkAndHoldsImpl : public ::testing::MatcherInterface<ResultRef> {
 public:
  using Value = typename std::remove_cvref_t<ResultRef>::value_type;

  // SafeMatcherCast takes a matcher or a plain value, and a plain value becomes an equality check
  // on the held type.
  template <class Inner>
  explicit IsOkAndHoldsImpl(const Inner& inner) : inner_(::testing::SafeMatcherCast<const Value&>(inner)) {}

  void DescribeTo(std::ostream* os) const override {
    *os << "is a value that ";
    inner_.DescribeTo(os);
  }
  // The opposite of "a value and it matches" is "an error, or a value that does not match", so
  // both cases are named.
  void DescribeNegationTo(std::ostream* os) const override {
    *os << "is an error or a value that ";
    inner_.DescribeNegationTo(os);
  }
  bool MatchAndExplain(ResultRef result, ::testing::MatchResultListener* listener) const override {
    // This must come before the dereference below, as an error holds no value to hand to the inner
    // matcher.
    if (!result.has_value()) {
      *listener << "which failed with " << common::code_name(result.error().code) << " \""
                << result.error().message << "\"";
      return false;
    }
    // The inner matcher writes to the same listener, so its own explanation reaches the failure
    // message.
    return inner_.MatchAndExplain(*result, listener);
  }

 private:
  ::testing::Matcher<const Value&> inner_;
};

// IsOkAndHolds(42u) does not know the type of result it will meet. This holder keeps the argument
// until gmock asks for a Matcher of a concrete type, and the conversion below then builds the
// implementation for it.
template <class Inner>
class IsOkAndHoldsMatcher {
 public:
  explicit IsOkAndHoldsMatcher(Inner inner) : inner_(std::move(inner)) {}
  template <class ResultRef>
  operator ::testing::Matcher<ResultRef>() const {  // NOLINT: implicit by design
    // The Matcher takes ownership of the new object. inner_ is passed by const reference and stays
    // in place, so one holder can be converted more than once.
    return ::testing::Matcher<ResultRef>(new IsOkAndHoldsImpl<const std::remove_cvref_t<ResultRef>&>(inner_));
  }

 private:
  Inner inner_;
};

}  // namespace internal

// A value that matches `inner` (a matcher or a plain value to compare).
template <class Inner>
internal::IsOkAndHoldsMatcher<Inner> IsOkAndHolds(Inner inner) {
  return internal::IsOkAndHoldsMatcher<Inner>(std::move(inner));
}

// A value is a mismatch whatever the code, so Not(ErrorIs(code)) passes for a value as well as for
// an error with another code.
MATCHER_P(ErrorIs, code, std::string(negation ? "is not an error with code " : "is an error with code ") +
                             common::code_name(code)) {
  if (arg.has_value()) {
    *result_listener << "which is a value";
    return false;
  }
  *result_listener << "which failed with " << common::code_name(arg.error().code) << " \""
                   << arg.error().message << "\"";
  return arg.error().code == code;
}

// The number of arguments picks between this and the matcher above. The message argument may be a
// matcher or a plain string to compare in full.
MATCHER_P2(ErrorIs, code, message_matcher,
           std::string(negation ? "is not an error with code " : "is an error with code ") +
               common::code_name(code) + " and a message that " +
               ::testing::DescribeMatcher<std::string>(message_matcher, negation)) {
  if (arg.has_value()) {
    *result_listener << "which is a value";
    return false;
  }
  *result_listener << "which failed with " << common::code_name(arg.error().code) << " \""
                   << arg.error().message << "\"";
  // The message is examined after the codes agree. With a wrong code the listener holds just the
  // error's code and text.
  return arg.error().code == code &&
         ::testing::ExplainMatchResult(message_matcher, arg.error().message, result_listener);
}

}  // namespace tolvo::test_support
