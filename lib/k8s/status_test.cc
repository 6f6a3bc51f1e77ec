// Status errors from the bodies and codes of failed responses.
#include <gtest/gtest.h>

#include "lib/k8s/status.h"

namespace k8s {
namespace {

// The body is a complete Status, so nothing is derived from the 404. The quotes around the name
// must come through in the text unescaped.
TEST(StatusError, KeepsTheServersStatusThroughWrapping) {
  base::Error err = errorFromResponse(
      404, "GET",
      R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure",)"
      R"("message":"tovraservices.tovra.io \"shop\" not found","reason":"NotFound",)"
      R"("details":{"name":"shop","group":"tovra.io","kind":"tovraservices"},"code":404})");
  EXPECT_EQ(err.text(), R"(tovraservices.tovra.io "shop" not found)");
  // The wrapping adds text in front, yet the predicates, the reason and the details must still be
  // found further down the chain.
  base::Error wrapped = base::wrap("unable to get service", err);
  EXPECT_TRUE(IsNotFound(wrapped));
  EXPECT_FALSE(IsConflict(wrapped));
  EXPECT_EQ(ReasonForError(wrapped), "NotFound");
  ASSERT_NE(APIStatus(wrapped), nullptr);
  EXPECT_EQ(APIStatus(wrapped)->details->name, "shop");
  // An error that merely says "not found" carries no status, so the answer must come from the
  // detail and never from the words.
  EXPECT_FALSE(IsNotFound(base::Error("not found")));
}

TEST(StatusError, ReasonFromTheCodeWhenTheBodyGivesNone) {
  struct Case {
    const char* name;
    int code;
    const char* method;
    const char* body;
    bool (*is)(const base::Error&);
    const char* text;
  };
  // The rows cover bodies that are empty, plain text, HTML, a Status without a reason, and JSON of
  // another shape. The two 409 rows with empty bodies differ only in the method, which alone
  // decides between AlreadyExists and Conflict. The 502 row has no message of its own and takes
  // the general one for server errors.
  const Case cases[] = {
      {"plain text 404", 404, "GET", "404 page not found\n", IsNotFound,
       "the server could not find the requested resource: 404 page not found"},
      {"empty 401", 401, "GET", "", IsUnauthorized,
       "the server has asked for the client to provide credentials"},
      {"403 html", 403, "DELETE", "<html>no</html>", IsForbidden,
       "the server does not allow access to the requested resource: <html>no</html>"},
      {"409 on create", 409, "POST", "", IsAlreadyExists, "the server reported a conflict"},
      {"409 on update", 409, "PUT", "", IsConflict, "the server reported a conflict"},
      {"422", 422, "PUT", "", IsInvalid,
       "the server rejected our request due to an error in our request"},
      {"502", 502, "GET", "bad gateway", IsInternalError,
       "an error on the server has prevented the request from succeeding: bad gateway"},
      {"a status without reason", 409, "PUT",
       R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"busy"})", IsConflict,
       "busy"},
      {"a JSON body that is no status", 400, "POST", R"({"error":"x"})", IsBadRequest,
       R"(the server rejected our request for an unknown reason: {"error":"x"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = errorFromResponse(c.code, c.method, c.body);
    EXPECT_TRUE(c.is(err));
    EXPECT_EQ(err.text(), c.text);
    // The row whose Status body has no code relies on the HTTP code being filled in.
    EXPECT_EQ(APIStatus(err)->code, c.code);
  }
  // A reason the conventions do not name leaves the code to speak; a named one does not.
  base::Error unnamed = errorFromResponse(
      403, "GET", R"({"kind":"Status","status":"Failure","reason":"QuotaGone","code":403})");
  EXPECT_TRUE(IsForbidden(unnamed));
  EXPECT_EQ(ReasonForError(unnamed), "QuotaGone");
  base::Error named = errorFromResponse(
      401, "GET", R"({"kind":"Status","status":"Failure","reason":"Expired","code":401})");
  // Expired is a known reason, so the code 401 must not turn this into an authorization error.
  EXPECT_FALSE(IsUnauthorized(named));
  // 418 has no case and lies below 500, so the reason stays empty and the message has to name the
  // code.
  base::Error odd = errorFromResponse(418, "GET", "");
  EXPECT_EQ(ReasonForError(odd), "");
  EXPECT_EQ(odd.text(),
            "the server responded with the status code 418 but did not return more information");
}

TEST(StatusError, HugeMessagesAndBinaryBodiesAreCutShort) {
  // 10 * 1024 * 1024 is 10485760, the size that the shortened text must report at its end.
  std::string message(10 * 1024 * 1024, 'x');
  base::Error err = errorFromResponse(
      422, "POST",
      R"({"kind":"Status","apiVersion":"v1","reason":"Invalid","message":")" + message + R"("})");
  EXPECT_TRUE(IsInvalid(err));
  // The limit leaves room for the 4096 bytes that are kept plus the note about the full size.
  EXPECT_LT(err.text().size(), 5000u);
  EXPECT_TRUE(err.text().ends_with("... (10485760 bytes in all)")) << err.text().substr(4000);

  // The length is passed explicitly because the literal begins with a zero byte, at which a plain
  // C string would end. The text must then describe the bytes instead of printing them.
  base::Error binary = errorFromResponse(500, "GET", std::string("\x00\x01\xff\xfe", 4));
  EXPECT_EQ(binary.text(),
            "an error on the server has prevented the request from succeeding: 4 bytes that are "
            "not text");
}

}  // namespace
}  // namespace k8s
