// The `register` command: signs in to the account API with e-mail and password (and a second
// factor when the account asks for one), registers this PC as a device with a new Ed25519 key
// and stores the credentials in "device.json" for the device-mode agent. Runs to its end on the
// calling thread, outside the async runtime; blocking.
#pragma once

#include <optional>
#include <string>

#include "base/env.h"
#include "base/error.h"
#include "base/json.h"
#include "crv-agent/lib/agent_args.h"
#include "crv-agent/lib/console_prompt.h"

namespace crv {

struct LoginResult {
  bool mfa_required = false;
  std::optional<std::string> mfa_token;
  std::optional<std::string> access_token;
};
Result<LoginResult> decode_login_result(const Json& value);

struct RegisteredDevice {
  std::string device_id;
  std::string device_secret;
};
Result<RegisteredDevice> decode_registered_device(const Json& value);

// `args` is the agent's argument list, "register" first; its options are read from the rest.
// CORVANE_PASSWORD and COMPUTERNAME come from `env`.
Result<void> run_register(const Args& args, Console& console, const EnvLookup& env);
// With the process's console and environment.
Result<void> run_register(const Args& args);

}  // namespace crv
