/*
 * Runs one transfer of a local file URL through libcurl's easy interface, passing string, long and
 * curl_off_t options and reading a string back, so no network is needed.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>

// The forwarding carries every kind of option and info value through.
TEST(CurlShim, ForwardsOptionsAndInfo) {
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  CURL* curl = curl_easy_init();
  ASSERT_NE(curl, nullptr);
  EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_URL, "file:///dev/null"), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L), CURLE_OK);
  // 2^40 does not fit in 32 bits, so the argument has to travel as a full curl_off_t.
  EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, curl_off_t{1} << 40), CURLE_OK);
  EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
  char* url = nullptr;
  ASSERT_EQ(curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &url), CURLE_OK);
  EXPECT_STREQ(url, "file:///dev/null");
  curl_slist* list = curl_slist_append(nullptr, "A: b");
  EXPECT_STREQ(list->data, "A: b");
  curl_slist_free_all(list);
  EXPECT_STREQ(curl_easy_strerror(CURLE_OK), "No error");
  curl_easy_cleanup(curl);
}
