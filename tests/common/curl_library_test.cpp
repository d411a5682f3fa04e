// libcurl opened at run time: what a missing or wrong library file tells the
// caller, and that the opened table reaches the real library, variadic calls
// included.
#include "common/http/curl_library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/support/result_matchers.h"
#include "tests/support/temp_dir.h"

namespace tolvo::common::http {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using test_support::ErrorIs;
using test_support::IsOk;

TEST(CurlLibraryTest, AFileThatCannotServeFailsNamingItAndTheLoadersReason) {
  test_support::TempDir dir;
  auto not_elf = dir.write("libcurl.so.4", "not a shared object\n");
  ASSERT_THAT(not_elf, IsOk());
  const std::string not_elf_path = not_elf->string();
  struct Case {
    std::string file;
    std::string message_start;
    std::string loader_says;  // part of dlerror()'s text
  };
  const Case cases[] = {
      {"libtolvo-absent-curl.so.4", "libtolvo-absent-curl.so.4 could not be loaded: ",
       "cannot open shared object file"},
      {not_elf_path, not_elf_path + " could not be loaded: ", not_elf_path},
      // Loads, but is not libcurl: the first entry point looked up is missing.
      {"libc.so.6", "libc.so.6 lacks curl_global_init: ", "undefined symbol: curl_global_init"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_THAT(CurlLibrary::open(c.file.c_str()),
                ErrorIs(Code::kUnavailable, AllOf(StartsWith(c.message_start), HasSubstr(c.loader_says))));
  }
}

TEST(CurlLibraryTest, OpenedTablePassesVariadicArgumentsThrough) {
  auto library = CurlLibrary::open(kCurlLibraryFile);
  ASSERT_THAT(library, IsOk());
  const CurlApi& api = library->api();
  CURL* easy = api.easy_init();
  ASSERT_NE(easy, nullptr);

  // A pointer out and back, a long and a curl_off_t in, through the variadic
  // setopt and getinfo.
  int marker = 0;
  EXPECT_EQ(api.easy_setopt(easy, CURLOPT_PRIVATE, static_cast<void*>(&marker)), CURLE_OK);
  void* back = nullptr;
  EXPECT_EQ(api.easy_getinfo(easy, CURLINFO_PRIVATE, &back), CURLE_OK);
  EXPECT_EQ(back, &marker);
  EXPECT_EQ(api.easy_setopt(easy, CURLOPT_BUFFERSIZE, 65536L), CURLE_OK);
  EXPECT_EQ(api.easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(1) << 40), CURLE_OK);
  // libcurl checks the value, so a long read from the wrong slot would show.
  EXPECT_EQ(api.easy_setopt(easy, CURLOPT_IPRESOLVE, 3L), CURLE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(api.easy_setopt(easy, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4), CURLE_OK);
  EXPECT_STREQ(api.easy_strerror(CURLE_BAD_FUNCTION_ARGUMENT),
               "A libcurl function was given a bad argument");
  api.easy_cleanup(easy);
}

}  // namespace
}  // namespace tolvo::common::http
