// Registration of a support-mode agent as a support host with the account API, which answers
// with the id and secret that the agent presents to signaling. The server recognises the same
// Windows user profile by the install key kept in "%LOCALAPPDATA%\Corvane\Veltrin\install-key".
// Blocking (file access and HTTP): run it on the blocking pool, never on the runtime's thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "crv-agent/api/http_client.h"

namespace crv {

struct RegisteredSupportHost {
  std::string support_host_id;
  std::string host_secret;
};

// The install key file's path; fails with "LOCALAPPDATA is not set".
Result<std::filesystem::path> install_key_path();

// The stored key (trimmed) when it is valid UTF-8 and at least 32 bytes long after trimming;
// otherwise a new one of 48 lower-case hex digits, written over the file first.
Result<std::string> load_or_create_install_key();

// POST api_base + "/v1/support/hosts". A non-2xx status fails with
// "support host registration failed: HTTP <status>" without reading the body.
Result<RegisteredSupportHost> register_support_host(std::string_view api_base,
                                                    const HttpOptions& options = {});

}  // namespace crv
