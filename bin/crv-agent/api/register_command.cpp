/*
 * Implements the register command from start to finish. It collects the API base, e-mail, password
 * and device name from options, the environment and console prompts, and refuses any of them that
 * is not valid UTF-8. It then signs in, and asks for a second-factor code when the login reply
 * requires one. With the access token it registers a newly generated Ed25519 public key and the
 * machine fingerprint. Only after the server answers with a device id and secret does it pass
 * them, with the key's seed, to store_credentials. Each step returns at the first failure, so no
 * request follows refused input and no credentials are stored after a failed request.
 */
#include "crv-agent/api/register_command.h"

#include "base/base64.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/system_info.h"
#include "crv-agent/lib/agent_config.h"
#include "crv-agent/lib/credentials.h"
#include "crv-agent/api/http_client.h"
#include "crv-agent/lib/json_record.h"

namespace crv {
namespace {

// Sends the body without a bearer token and decodes the reply as a LoginResult; both the first
// login and the second-factor step go through here, so their replies share one shape.
Result<LoginResult> post_login(const std::string& url, const Json& body) {
  auto response = api_post_json(url, body, std::nullopt);
  if (!response) return fail(response.error());
  return decode_login_result(*response);
}

Result<std::string> read_password(Console& console, const EnvLookup& env) {
  // A non-empty CORVANE_PASSWORD is used without a prompt; an empty one is treated like an unset
  // one, so the password is still asked for.
  if (auto password = env("CORVANE_PASSWORD"); password && !password->empty()) return *password;
  // Typing is hidden on a console; piped input is not typed, so only then is it "visible".
  if (console.input_is_console()) return prompt_line(console, "Password", /*echo=*/false);
  return prompt_line(console, "Password (input is visible)");
}

// Text given on the command line reaches us as raw bytes; refused here, before anything is sent,
// rather than mangled in a request or failing once the server has registered the device.
Result<void> require_utf8(std::string_view field, std::string_view text) {
  if (is_valid_utf8(text)) return {};
  return fail(std::string(field) + " is not valid UTF-8");
}

}  // namespace

// Each field is optional: a missing mfaRequired reads as false, and missing tokens stay empty so
// run_register can tell what is absent. A present field of the wrong type, such as a null
// mfaRequired, fails the decode. The tests show that a field outside the three listed, as in
// {"mfaRequired":true,"unknown":1}, does not fail it.
Result<LoginResult> decode_login_result(const Json& value) {
  auto record = JsonRecord::open(value, "LoginResult", {"mfaRequired", "mfaToken", "accessToken"});
  if (!record) return fail(record.error());
  auto mfa_required = record->optional_bool("mfaRequired");
  if (!mfa_required) return fail(mfa_required.error());
  auto mfa_token = record->optional_string("mfaToken");
  if (!mfa_token) return fail(mfa_token.error());
  auto access_token = record->optional_string("accessToken");
  if (!access_token) return fail(access_token.error());
  return LoginResult{mfa_required->value_or(false), std::move(*mfa_token),
                     std::move(*access_token)};
}

// Both fields are required; a reply that lacks deviceSecret fails with a missing-field error, and
// run_register then stores nothing.
Result<RegisteredDevice> decode_registered_device(const Json& value) {
  auto record = JsonRecord::open(value, "Registered", {"deviceId", "deviceSecret"});
  if (!record) return fail(record.error());
  auto id = record->required_string("deviceId");
  if (!id) return fail(id.error());
  auto secret = record->required_string("deviceSecret");
  if (!secret) return fail(secret.error());
  return RegisteredDevice{std::move(*id), std::move(*secret)};
}

Result<void> run_register(const Args& args, Console& console, const EnvLookup& env) {
  // Drops the leading "register" word; an empty list gives no options instead of stepping past its
  // end.
  const Args options(args.empty() ? args.begin() : args.begin() + 1, args.end());

  // Trailing slashes are stripped so each path can be appended with its own slash; for example, a
  // base ending in "//" becomes the bare server URL, which is also the api value that gets stored.
  std::string api = option_value(options, "--api").value_or(kDefaultApiUrl);
  while (!api.empty() && api.back() == '/') api.pop_back();
  if (auto checked = require_utf8("API base", api); !checked) return checked;

  std::string email;
  // An --email value is used exactly as given, surrounding spaces included; only a prompted answer
  // goes through prompt_line.
  if (auto given = option_value(options, "--email")) {
    email = std::move(*given);
  } else {
    auto typed = prompt_line(console, "E-mail");
    if (!typed) return fail(typed.error());
    email = std::move(*typed);
  }
  if (auto checked = require_utf8("e-mail", email); !checked) return checked;

  auto password = read_password(console, env);
  if (!password) return fail(password.error());
  if (auto checked = require_utf8("password", *password); !checked) return checked;

  // The first --name value wins, then COMPUTERNAME, then "PC"; an empty COMPUTERNAME is kept as an
  // empty name, because only its absence falls through to the default.
  std::string name = option_value(options, "--name").value_or(env("COMPUTERNAME").value_or("PC"));
  if (auto checked = require_utf8("device name", name); !checked) return checked;

  // All four UTF-8 checks run before this first request, so a refused field never reaches the
  // server.
  auto login = post_login(api + "/v1/auth/login",
                          {{"client", "desktop"}, {"email", email}, {"password", *password}});
  if (!login) return fail(login.error());

  if (login->mfa_required) {
    auto code = prompt_line(console, "Two-factor code");
    if (!code) return fail(code.error());
    // When the first reply has no mfaToken, the second step still sends the field, as JSON null.
    const Json token = login->mfa_token ? Json(*login->mfa_token) : Json(nullptr);
    login = post_login(api + "/v1/auth/login/2fa", {{"code", *code}, {"mfaToken", token}});
    if (!login) return fail(login.error());
  }
  // Checked after the optional second step, so the reply that decides is the 2fa one whenever MFA
  // was required.
  if (!login->access_token) return fail("sign-in returned no access token");

  // The key pair is created only after sign-in succeeds. Its public half goes to the server and
  // its seed to the stored credentials, so both must come from this one pair.
  const auto key = crypto::Ed25519KeyPair::generate();
  auto fingerprint = machine_fingerprint();
  if (!fingerprint) return fail(fingerprint.error());

  // The access token is the bearer credential for this call only; neither login call sends one.
  auto response = api_post_json(api + "/v1/devices",
                                {{"name", name},
                                 {"os", "windows"},
                                 {"agentVersion", kAgentVersion},
                                 {"publicKey", base64_encode(crypto::as_bytes(key.public_key()))},
                                 {"machineFingerprint", *fingerprint}},
                                *login->access_token);
  if (!response) return fail(response.error());
  auto device = decode_registered_device(*response);
  if (!device) return fail(device.error());

  // Credentials are written only after a decoded registration reply, and the path they went to is
  // shown to the user.
  auto path = store_credentials({api, device->device_id, device->device_secret, name}, key.seed());
  if (!path) return fail(path.error());
  return console.write("Registered as device " + device->device_id + " (" + path_utf8(*path) +
                       ")\n");
}

Result<void> run_register(const Args& args) {
  return run_register(args, *standard_console(), process_env());
}

}  // namespace crv
