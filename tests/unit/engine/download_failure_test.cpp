// The sentence a failed model download shows, from what curl and wget really print when the
// download meets each kind of trouble (taken from runs of both on this system).

#include <gtest/gtest.h>

#include <string>

#include "engine/download_failure.h"

namespace quillet {
namespace {

// The address of a real catalogue-style download, with the host that several of the sentences must
// name.
constexpr char URL[] =
    "https://huggingface.co/ggerganov/whisper.cpp/resolve/5359861c739e955e79d9a303bcbc70fb988958b1/"
    "ggml-small.en.bin";

// As download_model reports the two attempts.
std::string both_failed(const std::string& curl, const std::string& wget) {
  // The result spans several lines and holds curl's report before wget's, so a cause may have to
  // be found in either half.
  return std::string("downloading ") + URL + " failed: " + curl + "\nwget also failed: " + wget;
}

TEST(DownloadFailureSentence, SaysWhatWentWrongAndWhatToDoInOneSentence) {
  // curl prints this before each retry, ahead of its final error. It contains the word "timeout",
  // yet the offline case that starts with three of them must still be told as a missing
  // connection, not as a timeout.
  const std::string retrying =
      "Warning: Problem : timeout. Will retry in 2 seconds. 3 retries left.\n";
  struct Case {
    const char* what;
    std::string failure;
    std::string sentence_head;  // up to ", or put a model file in"
  };
  // Each case gives both tools' words for one trouble. For the full disk curl says only that
  // writing failed, and the reason stands in wget's half alone. The two cases not built by
  // both_failed contain no address, and their sentences name no host. The last case matches no
  // known cause and must fall back to the general sentence that points to setup.log.
  const Case cases[] = {
      {"offline",
       both_failed(
           retrying + retrying + retrying + "curl: (6) Could not resolve host: huggingface.co",
           "--2026-12-18 06:42:54--  " + std::string(URL) +
               "\nResolving huggingface.co (huggingface.co)... failed: Name or service not "
               "known.\nwget: unable to resolve host address ‘huggingface.co’"),
       "Could not download the speech model: no internet connection (huggingface.co could not be "
       "found). Connect and press Retry"},
      {"a server that refuses",
       both_failed("curl: (7) Failed to connect to huggingface.co port 443 after 0 ms: Couldn't "
                   "connect to server",
                   "Connecting to huggingface.co (huggingface.co)|18.1.1.1|:443... failed: "
                   "Connection refused."),
       "Could not download the speech model: huggingface.co could not be reached. Check the "
       "connection and press Retry"},
      {"a stalled transfer",
       both_failed(
           "curl: (28) Operation timed out after 600001 milliseconds with 1204 bytes received",
           "Read error at byte 1204 (Connection timed out). Giving up."),
       "Could not download the speech model: the connection to huggingface.co timed out. Check the "
       "connection and press Retry"},
      {"a missing file",
       both_failed("curl: (22) The requested URL returned error: 404",
                   "2026-12-18 06:42:54 ERROR 404: Not Found."),
       "Could not download the speech model: huggingface.co answered 404. Press Retry later"},
      {"a full disk",
       both_failed("curl: (23) Failure writing output to destination",
                   "Cannot write to ‘/m/ggml-small.en.part’ (No space left on device)."),
       "Could not download the speech model: the disk is full. Free some space and press Retry"},
      {"no downloader",
       "downloading the model: curl was not found — install curl\nwget also failed: downloading "
       "the model: wget was not found — install wget",
       "Could not download the speech model: neither curl nor wget is installed. Install curl and "
       "press Retry"},
      {"a damaged file", "downloaded file failed verification (sha256 mismatch)",
       "Could not download the speech model: the downloaded file was damaged. Press Retry"},
      {"something else", both_failed("curl: (56) Recv failure", "Unknown trouble."),
       "Could not download the speech model: the download did not finish (setup.log has the "
       "details). Press Retry"},
  };
  for (const Case& c : cases) {
    // The second argument is the folder offered for a model file placed by hand; it must appear in
    // the sentence unchanged.
    const std::string sentence = download_failure_sentence(c.failure, "/home/u/.local/share/m");
    // The ending is the same for every cause, so the table holds only what differs. The whole
    // sentence is compared, so a changed word fails the test.
    EXPECT_EQ(sentence, c.sentence_head + ", or put a model file in /home/u/.local/share/m.")
        << c.what;
    // One line, none of the downloaders' own words.
    EXPECT_EQ(sentence.find('\n'), std::string::npos) << c.what;
    // A raw error carried through would show itself by this prefix, even if it fitted on one line.
    EXPECT_EQ(sentence.find("curl:"), std::string::npos) << c.what;
  }
}

}  // namespace
}  // namespace quillet
