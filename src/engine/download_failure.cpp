/*
 * Turns the downloaders' technical report into one sentence for the user: what went wrong, what to
 * do, and where a model file can be put by hand. It works on the report's text alone: a marker
 * table picks the kind of failure, two small searches pull out the host and the status number, and
 * a switch fills in the sentence. It therefore depends on the wording of download.cpp, curl and
 * wget; a phrase that matches no marker ends in the general reason.
 */
#include "engine/download_failure.h"

#include <array>

#include <fmt/format.h>

namespace quillet {

namespace {

// What the downloaders' reports say, as far as a person needs to know, in the order of the
// checks: the first kind whose marker the report holds decides.
enum class Kind {
  no_tool,
  name_not_found,
  refused,
  timed_out,
  disk_full,
  tls,
  http,
  verify,
  other
};

struct Marker {
  std::string_view text;
  Kind kind;
};

// The order of this table decides, not the place in the report, which may hold the words of both
// tools: "ERROR 404" next to "Connection refused" counts as refused. Broad markers such as "ERROR
// " stand late so that more telling ones win. The search is case-sensitive.
constexpr std::array MARKERS{
    Marker{" was not found — install ", Kind::no_tool},
    Marker{"Could not resolve host", Kind::name_not_found},
    Marker{"unable to resolve host address", Kind::name_not_found},
    Marker{"Name or service not known", Kind::name_not_found},
    Marker{"Temporary failure in name resolution", Kind::name_not_found},
    Marker{"No space left on device", Kind::disk_full},
    Marker{"Network is unreachable", Kind::refused},
    Marker{"No route to host", Kind::refused},
    Marker{"Connection refused", Kind::refused},
    Marker{"Couldn't connect to server", Kind::refused},
    Marker{"Failed to connect to", Kind::refused},
    Marker{"timed out", Kind::timed_out},
    Marker{"SSL certificate problem", Kind::tls},
    Marker{"certificate", Kind::tls},
    Marker{"The requested URL returned error: ", Kind::http},
    Marker{"ERROR ", Kind::http},
    Marker{"failed verification", Kind::verify},
};

Kind kind_of(std::string_view failure) {
  for (const Marker& m : MARKERS) {
    if (failure.find(m.text) != std::string_view::npos) {
      return m.kind;
    }
  }
  return Kind::other;
}

// The host of the first address in the report ("downloading https://HOST/... failed").
std::string host_in(std::string_view failure) {
  const auto scheme = failure.find("://");
  if (scheme == std::string_view::npos) {
    return "the model server";
  }
  const auto start = scheme + 3;
  const auto end = failure.find_first_of("/:? \n", start);
  const auto host = failure.substr(start, end == std::string_view::npos ? end : end - start);
  return host.empty() ? "the model server" : std::string(host);
}

// The status number after curl's or wget's words for a server's refusal, else nothing.
std::string status_in(std::string_view failure) {
  // curl's phrase is tried first, so its number wins when both tools report one. A lead with no
  // digits right after it yields to the next; if neither has any, the result is empty and the
  // sentence speaks of a refusal instead.
  for (std::string_view lead : {"The requested URL returned error: ", "ERROR "}) {
    const auto at = failure.find(lead);
    if (at == std::string_view::npos) {
      continue;
    }
    std::string digits;
    for (std::size_t i = at + lead.size();
         i < failure.size() && failure[i] >= '0' && failure[i] <= '9'; ++i) {
      digits += failure[i];
    }
    if (!digits.empty()) {
      return digits;
    }
  }
  return {};
}

}  // namespace

std::string download_failure_sentence(std::string_view failure,
                                      const std::filesystem::path& models_folder) {
  const std::string host = host_in(failure);
  std::string reason;
  // Stays as it is for the kinds that set no action of their own. Reason and action carry no full
  // stop, since the final format adds the punctuation: "huggingface.co answered 404. Press Retry
  // later, or put a model file in ...".
  std::string action = "Press Retry";
  switch (kind_of(failure)) {
    case Kind::no_tool:
      reason = "neither curl nor wget is installed";
      action = "Install curl and press Retry";
      break;
    case Kind::name_not_found:
      reason = fmt::format("no internet connection ({} could not be found)", host);
      action = "Connect and press Retry";
      break;
    case Kind::refused:
      reason = fmt::format("{} could not be reached", host);
      action = "Check the connection and press Retry";
      break;
    case Kind::timed_out:
      reason = fmt::format("the connection to {} timed out", host);
      action = "Check the connection and press Retry";
      break;
    case Kind::disk_full:
      reason = "the disk is full";
      action = "Free some space and press Retry";
      break;
    case Kind::tls:
      reason = fmt::format("the secure connection to {} could not be checked", host);
      action = "Check the system's date and certificates, then press Retry";
      break;
    case Kind::http: {
      const std::string status = status_in(failure);
      reason = status.empty() ? fmt::format("{} refused the download", host)
                              : fmt::format("{} answered {}", host, status);
      action = "Press Retry later";
      break;
    }
    case Kind::verify:
      reason = "the downloaded file was damaged";
      break;
    case Kind::other:
      reason = "the download did not finish (setup.log has the details)";
      break;
  }
  return fmt::format("Could not download the speech model: {}. {}, or put a model file in {}.",
                     reason, action, models_folder.string());
}

}  // namespace quillet
