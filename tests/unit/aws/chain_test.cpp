// Shared files, region, endpoints and the credential sources' settings, over temporary files and
// a table of variables.
#include <filesystem>
#include <fstream>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include "aws/config.hpp"
#include "aws/credentials.hpp"
#include "aws/time.hpp"
#include "aws/xml.hpp"

namespace fs = std::filesystem;
using namespace lurk::aws;

namespace {

using Vars = std::map<std::string, std::string>;

// Returns an Env that looks names up in its own copy of vars, so it can outlive the caller's map;
// a name that is not in the map reads as unset.
Env table(Vars vars) {
    return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(std::string(name));
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

class TempDir {
public:
    TempDir() {
        // The process id and a per-process counter keep directory names apart, both for several
        // TempDirs in one test and for test processes that run in parallel.
        path_ = fs::temp_directory_path() / ("lurk-aws-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        fs::create_directories(path_);
    }
    // Deletes the whole tree, including every file that write created.
    ~TempDir() { fs::remove_all(path_); }
    std::string write(const std::string& name, const std::string& content) {
        // Parent directories are created first, so a name such as ".aws/config" works; write
        // returns the file's full path.
        fs::create_directories((path_ / name).parent_path());
        std::ofstream(path_ / name, std::ios::binary) << content;
        return (path_ / name).string();
    }
    std::string str() const { return path_.string(); }

private:
    fs::path path_;
    static inline int counter_ = 0;
};

// The profiles exercise the parser: "[profile   spaced]" with extra spaces, "region=" without
// spaces, a ";" comment, "half" with a key id but no secret, a services section with indented
// sub-properties, and "direct" with its own endpoint_url.
const char* kConfig = R"(# shared config
[default]
region = us-west-2
aws_access_key_id = CONFIGDEFAULT
aws_secret_access_key = configdefaultsecret

[profile dev]
region = eu-west-1
services = local
; comment
aws_access_key_id = DEVCONFIG
aws_secret_access_key = devconfigsecret

[profile   spaced]
region=ap-south-1

[profile webid]
role_arn = arn:aws:iam::123456789012:role/sink
web_identity_token_file = /var/run/token
role_session_name = sess

[profile half]
aws_access_key_id = ONLYID

[services local]
cloudwatch_logs =
  endpoint_url = http://127.0.0.1:4566
cloudwatch =
  endpoint_url = http://127.0.0.1:4567

[profile direct]
region = eu-central-1
endpoint_url = http://localhost:9999
)";

// This file names profiles without the "profile " prefix; the tests expect DEVCRED for dev, so the
// "[profile dev]" section here is never the one read.
const char* kCredentials = R"([default]
aws_access_key_id = CREDDEFAULT
aws_secret_access_key = creddefaultsecret

[dev]
aws_access_key_id = DEVCRED
aws_secret_access_key = devcredsecret
aws_session_token = devtoken

[profile dev]
aws_access_key_id = IGNORED
aws_secret_access_key = ignored
)";

// dir is declared first, so it exists when config and credentials are initialised and written into
// it.
struct Files {
    TempDir dir;
    std::string config = dir.write("config", kConfig);
    std::string credentials = dir.write("credentials", kCredentials);
    Vars vars(Vars extra = {}) const {
        // Both file variables point at the temporary files, so the loaders never fall back to the
        // files under HOME.
        Vars v{{"AWS_CONFIG_FILE", config}, {"AWS_SHARED_CREDENTIALS_FILE", credentials}};
        // Extra entries add variables or replace the two file paths.
        for (auto& [k, val] : extra) v[k] = val;
        return v;
    }
};

// Each case chooses a profile through the environment and checks the resolved name, plus the key
// id and region merged from both files; "spaced" has a region but no keys, and "missing" keeps its
// name with nothing found.
TEST(SharedConfig, ProfileSelectionAndMergingTable) {
    Files f;
    struct Case {
        Vars extra;
        std::string profile;
        std::optional<std::string> akid, region;
    } cases[] = {
        // The credentials file's keys win over the config file's for the same profile.
        {{}, "default", "CREDDEFAULT", "us-west-2"},
        {{{"AWS_PROFILE", "dev"}}, "dev", "DEVCRED", "eu-west-1"},
        {{{"AWS_DEFAULT_PROFILE", "dev"}}, "dev", "DEVCRED", "eu-west-1"},
        {{{"AWS_PROFILE", "spaced"}}, "spaced", std::nullopt, "ap-south-1"},
        {{{"AWS_PROFILE", "missing"}}, "missing", std::nullopt, std::nullopt},
        // A blank variable counts as unset.
        {{{"AWS_PROFILE", "  "}}, "default", "CREDDEFAULT", "us-west-2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile);
        // The config is loaded afresh for each case, so no case sees another's variables.
        auto shared = load_shared_config(table(f.vars(c.extra)));
        EXPECT_EQ(shared.profile_name, c.profile);
        EXPECT_EQ(shared.get("aws_access_key_id"), c.akid);
        EXPECT_EQ(shared.get("region"), c.region);
    }
}

TEST(SharedConfig, DefaultLocationsUnderHome) {
    TempDir home;
    home.write(".aws/config", "[default]\nregion = sa-east-1\n");
    home.write(".aws/credentials", "[default]\naws_access_key_id = HOMEKEY\naws_secret_access_key = s\n");
    // With only HOME set, the files are looked up as HOME/.aws/config and HOME/.aws/credentials.
    auto shared = load_shared_config(table({{"HOME", home.str()}}));
    EXPECT_EQ(shared.get("region"), "sa-east-1");
    EXPECT_EQ(shared.get("aws_access_key_id"), "HOMEKEY");
    // No HOME, no files: empty, not an error.
    auto none = load_shared_config(table({}));
    // profile_found is false when neither file supplied the chosen profile.
    EXPECT_FALSE(none.profile_found);
}

TEST(SharedConfig, IniSubPropertiesAndComments) {
    // The input mixes CRLF and LF. Indented lines after "cloudwatch =" become
    // "cloudwatch.endpoint_url" and "cloudwatch.other"; the unindented "flat" ends that block. "#
    // x = y" is a comment, and "k = v" after the unclosed "[broken" is not stored under "services
    // x".
    auto ini = parse_ini("[services x]\r\ncloudwatch =\r\n  endpoint_url = http://a\r\n  other = 1\r\nflat = 2\n"
                         "# x = y\n[broken\nk = v\n");
    EXPECT_EQ(ini["services x"]["cloudwatch.endpoint_url"], "http://a");
    EXPECT_EQ(ini["services x"]["cloudwatch.other"], "1");
    EXPECT_EQ(ini["services x"]["flat"], "2");
    EXPECT_EQ(ini["services x"].count("# x"), 0u);
    EXPECT_EQ(ini["services x"].count("k"), 0u);
}

// AWS_REGION comes before AWS_DEFAULT_REGION, and an empty AWS_REGION counts as unset; without
// either variable the profile's region is used. The webid profile has no region, so the result is
// empty.
TEST(Region, ChainOrderTable) {
    Files f;
    struct Case {
        Vars extra;
        std::optional<std::string> region;
    } cases[] = {
        {{{"AWS_REGION", "eu-north-1"}, {"AWS_DEFAULT_REGION", "us-east-2"}}, "eu-north-1"},
        {{{"AWS_DEFAULT_REGION", "us-east-2"}}, "us-east-2"},
        {{{"AWS_REGION", ""}, {"AWS_DEFAULT_REGION", "us-east-2"}}, "us-east-2"},
        {{}, "us-west-2"},
        {{{"AWS_PROFILE", "dev"}}, "eu-west-1"},
        {{{"AWS_PROFILE", "webid"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto env = table(f.vars(c.extra));
        EXPECT_EQ(configured_region(env, load_shared_config(env)), c.region);
    }
}

// The cases cover the usual regional names, the .amazonaws.com.cn suffix for cn- regions, -fips
// hosts (a us-gov region keeps its plain name), dual-stack api.aws hosts, and AWS_ENDPOINT_URL
// with its per-service variable winning.
TEST(Endpoints, OverrideOrderTable) {
    Files f;
    struct Case {
        const char* name;
        Vars extra;
        std::optional<std::string> region;
        // The remaining cases cover endpoints from the services section that dev names, a
        // profile's own endpoint_url, and AWS_IGNORE_CONFIGURED_ENDPOINT_URLS (matched
        // case-insensitively) bringing back the regional name. Without a region the result is
        // empty unless an override is set, and a region containing "/" is rejected.
        std::optional<std::string> logs, monitoring;
    } cases[] = {
        {"regional", {}, "us-east-1", "https://logs.us-east-1.amazonaws.com/",
         "https://monitoring.us-east-1.amazonaws.com/"},
        {"china", {}, "cn-north-1", "https://logs.cn-north-1.amazonaws.com.cn/",
         "https://monitoring.cn-north-1.amazonaws.com.cn/"},
        {"fips", {{"AWS_USE_FIPS_ENDPOINT", "true"}}, "us-east-1", "https://logs-fips.us-east-1.amazonaws.com/",
         "https://monitoring-fips.us-east-1.amazonaws.com/"},
        {"govcloud fips", {{"AWS_USE_FIPS_ENDPOINT", "true"}}, "us-gov-west-1",
         "https://logs.us-gov-west-1.amazonaws.com/", "https://monitoring.us-gov-west-1.amazonaws.com/"},
        {"dual-stack", {{"AWS_USE_DUALSTACK_ENDPOINT", "true"}}, "eu-west-1", "https://logs.eu-west-1.api.aws/",
         "https://monitoring.eu-west-1.api.aws/"},
        {"global variable", {{"AWS_ENDPOINT_URL", "http://127.0.0.1:5000"}}, "us-east-1", "http://127.0.0.1:5000",
         "http://127.0.0.1:5000"},
        {"service variable wins",
         {{"AWS_ENDPOINT_URL", "http://127.0.0.1:5000"}, {"AWS_ENDPOINT_URL_CLOUDWATCH_LOGS", "http://logs.local"}},
         "us-east-1", "http://logs.local", "http://127.0.0.1:5000"},
        {"services section", {{"AWS_PROFILE", "dev"}}, "eu-west-1", "http://127.0.0.1:4566", "http://127.0.0.1:4567"},
        {"profile endpoint_url", {{"AWS_PROFILE", "direct"}}, "eu-central-1", "http://localhost:9999",
         "http://localhost:9999"},
        {"overrides ignored",
         {{"AWS_PROFILE", "dev"}, {"AWS_ENDPOINT_URL", "http://x"}, {"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "TRUE"}},
         "eu-west-1", "https://logs.eu-west-1.amazonaws.com/", "https://monitoring.eu-west-1.amazonaws.com/"},
        {"no region", {}, std::nullopt, std::nullopt, std::nullopt},
        {"override without region", {{"AWS_ENDPOINT_URL", "http://x"}}, std::nullopt, "http://x", "http://x"},
        {"bad region", {}, "us-east-1/evil", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto env = table(f.vars(c.extra));
        auto shared = load_shared_config(env);
        // Both services are resolved with the same environment and config, so a service-specific
        // override can be seen to leave the other service alone.
        EXPECT_EQ(resolve_endpoint(kLogsService, c.region, env, shared), c.logs);
        EXPECT_EQ(resolve_endpoint(kMonitoringService, c.region, env, shared), c.monitoring);
    }
}

// Credentials come from the environment or from the chosen profile. nullopt means the source is
// not configured; an engaged error means it is configured but unusable, e.g. a key id without its
// secret.
TEST(Credentials, EnvironmentAndProfileTable) {
    Files f;
    struct Case {
        const char* name;
        Vars extra;
        bool from_env;  // else from the profile
        // An absent akid marks a case with no credentials; a token of "" means no session token.
        std::optional<std::string> akid, token;
        bool error = false;
    } cases[] = {
        {"env pair", {{"AWS_ACCESS_KEY_ID", "ENVKEY"}, {"AWS_SECRET_ACCESS_KEY", "envsecret"}}, true, "ENVKEY", ""},
        {"env with token",
         {{"AWS_ACCESS_KEY_ID", "ENVKEY"}, {"AWS_SECRET_ACCESS_KEY", "s"}, {"AWS_SESSION_TOKEN", "tok"}},
         true, "ENVKEY", "tok"},
        {"legacy token name",
         {{"AWS_ACCESS_KEY_ID", "ENVKEY"}, {"AWS_SECRET_ACCESS_KEY", "s"}, {"AWS_SECURITY_TOKEN", "old"}},
         true, "ENVKEY", "old"},
        {"env half is an error", {{"AWS_ACCESS_KEY_ID", "ENVKEY"}}, true, std::nullopt, std::nullopt, true},
        {"blank env is unset", {{"AWS_ACCESS_KEY_ID", " "}, {"AWS_SECRET_ACCESS_KEY", ""}}, true, std::nullopt,
         std::nullopt},
        {"env wins over AWS_PROFILE",
         {{"AWS_ACCESS_KEY_ID", "ENVKEY"}, {"AWS_SECRET_ACCESS_KEY", "s"}, {"AWS_PROFILE", "dev"}}, true, "ENVKEY",
         ""},
        {"profile default", {}, false, "CREDDEFAULT", ""},
        {"profile dev with token", {{"AWS_PROFILE", "dev"}}, false, "DEVCRED", "devtoken"},
        {"profile half is an error", {{"AWS_PROFILE", "half"}}, false, std::nullopt, std::nullopt, true},
        {"profile without keys", {{"AWS_PROFILE", "webid"}}, false, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto env = table(f.vars(c.extra));
        auto got = c.from_env ? environment_credentials(env) : profile_credentials(load_shared_config(env));
        if (c.error) {
            // An error case must report AWS_SECRET_ACCESS_KEY as the missing setting, whichever
            // source it came from.
            ASSERT_TRUE(got && !*got);
            EXPECT_NE(got->error().find("AWS_SECRET_ACCESS_KEY"), std::string::npos) << got->error();
            continue;
        }
        if (!c.akid) {
            EXPECT_FALSE(got);
            continue;
        }
        ASSERT_TRUE(got && *got);
        EXPECT_EQ((*got)->access_key_id, *c.akid);
        EXPECT_EQ((*got)->session_token, *c.token);
        // Neither static keys nor the environment without AWS_CREDENTIAL_EXPIRATION carry an
        // expiry.
        EXPECT_FALSE((*got)->expiration);
    }
}

// AWS_CREDENTIAL_EXPIRATION is read as ISO 8601; a value that cannot be parsed makes the whole
// environment source fail instead of being dropped.
TEST(Credentials, EnvironmentExpiration) {
    auto c = environment_credentials(table({{"AWS_ACCESS_KEY_ID", "K"},
                                            {"AWS_SECRET_ACCESS_KEY", "S"},
                                            {"AWS_CREDENTIAL_EXPIRATION", "2030-01-01T00:00:00Z"}}));
    ASSERT_TRUE(c && *c);
    EXPECT_EQ((*c)->expiration, parse_iso8601("2030-01-01T00:00:00Z"));
    auto bad = environment_credentials(
        table({{"AWS_ACCESS_KEY_ID", "K"}, {"AWS_SECRET_ACCESS_KEY", "S"}, {"AWS_CREDENTIAL_EXPIRATION", "soon"}}));
    EXPECT_TRUE(bad && !*bad);
}

TEST(Credentials, WebIdentitySettingsTable) {
    Files f;
    // A fixed clock, so the generated session name is predictable: 2024-01-15T08:30:00Z is Unix
    // second 1705307400, the suffix expected below.
    const auto now = *parse_iso8601("2024-01-15T08:30:00Z");
    struct Case {
        const char* name;
        Vars extra;
        // present: a web identity source is configured; ok: its settings are complete enough to
        // use.
        bool present, ok;
        std::string file, arn, session;
    } cases[] = {
        {"env", {{"AWS_WEB_IDENTITY_TOKEN_FILE", "/t"}, {"AWS_ROLE_ARN", "arn:r"}, {"AWS_ROLE_SESSION_NAME", "s1"}},
         true, true, "/t", "arn:r", "s1"},
        {"env, made-up session name", {{"AWS_WEB_IDENTITY_TOKEN_FILE", "/t"}, {"AWS_ROLE_ARN", "arn:r"}}, true, true,
         "/t", "arn:r", "lurkmere-sink-1705307400"},
        {"env without role", {{"AWS_WEB_IDENTITY_TOKEN_FILE", "/t"}}, true, false, "", "", ""},
        {"profile", {{"AWS_PROFILE", "webid"}}, true, true, "/var/run/token", "arn:aws:iam::123456789012:role/sink",
         "sess"},
        {"none", {}, false, false, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto env = table(f.vars(c.extra));
        // Settings come from the environment first, otherwise from the profile, as the "profile"
        // case shows with its role and session name.
        auto got = web_identity_settings(env, load_shared_config(env), now);
        ASSERT_EQ(got.has_value(), c.present);
        if (!c.present) continue;
        ASSERT_EQ(got->has_value(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ((*got)->token_file, c.file);
        EXPECT_EQ((*got)->role_arn, c.arn);
        EXPECT_EQ((*got)->session_name, c.session);
    }
}

TEST(Credentials, WebIdentityRequestAndAnswer) {
    WebIdentitySettings s{"/t", "arn:aws:iam::1:role/a b", "sess"};
    // The body is form-encoded: ':' '/' and space in the ARN become %3A %2F %20, and '+' '/' '='
    // in the token are encoded; the token's trailing line feed is removed.
    EXPECT_EQ(web_identity_request_body(s, "eyJ.x+y/z=\n"),
              "Action=AssumeRoleWithWebIdentity&Version=2011-06-15&RoleArn=arn%3Aaws%3Aiam%3A%3A1%3Arole%2Fa%20b"
              "&RoleSessionName=sess&WebIdentityToken=eyJ.x%2By%2Fz%3D");

    const char* ok = R"(<AssumeRoleWithWebIdentityResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/">
  <AssumeRoleWithWebIdentityResult>
    <SubjectFromWebIdentityToken>sub</SubjectFromWebIdentityToken>
    <Credentials>
      <SessionToken>tok&amp;en</SessionToken>
      <SecretAccessKey>sec</SecretAccessKey>
      <Expiration>2024-01-15T09:30:00Z</Expiration>
      <AccessKeyId>ASIAEXAMPLE</AccessKeyId>
    </Credentials>
  </AssumeRoleWithWebIdentityResult>
</AssumeRoleWithWebIdentityResponse>)";
    // The element order inside Credentials does not matter, and &amp; in the session token is
    // decoded.
    auto c = parse_sts_response(200, ok);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->access_key_id, "ASIAEXAMPLE");
    EXPECT_EQ(c->session_token, "tok&en");
    EXPECT_EQ(c->expiration, parse_iso8601("2024-01-15T09:30:00Z"));

    // A non-200 answer is an error that carries the STS error Code.
    auto err = parse_sts_response(400,
                                  "<ErrorResponse><Error><Type>Sender</Type><Code>InvalidIdentityToken</Code>"
                                  "<Message>bad token</Message></Error></ErrorResponse>");
    ASSERT_FALSE(err);
    EXPECT_NE(err.error().find("InvalidIdentityToken"), std::string::npos);
    // A 200 answer without credentials is a failure too.
    EXPECT_FALSE(parse_sts_response(200, "<AssumeRoleWithWebIdentityResponse/>"));
}

TEST(Credentials, ContainerSettingsTable) {
    TempDir d;
    const std::string token_file = d.write("token", "file-token\n");
    // A token file with a CR LF inside, which could not be sent as a single header value.
    const std::string bad_file = d.write("bad", "a\r\nInjected: x");
    struct Case {
        const char* name;
        Vars vars;
        bool present, ok;
        std::string url;
        // authorization holds the header value to send, or nothing when no token is configured.
        std::optional<std::string> auth;
    } cases[] = {
        {"relative", {{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/creds"}}, true, true,
         "http://169.254.170.2/v2/creds", std::nullopt},
        {"relative wins",
         {{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/r"}, {"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.1/f"}},
         true, true, "http://169.254.170.2/r", std::nullopt},
        {"full loopback", {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.1:9000/c"}}, true, true,
         "http://127.0.0.1:9000/c", std::nullopt},
        {"full localhost", {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://localhost/c"}}, true, true,
         "http://localhost/c", std::nullopt},
        {"full ipv6 loopback", {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://[::1]:80/c"}}, true, true,
         "http://[::1]:80/c", std::nullopt},
        {"full EKS", {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://169.254.170.23/v1/credentials"}}, true, true,
         "http://169.254.170.23/v1/credentials", std::nullopt},
        {"full https anywhere", {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "https://creds.example.com/c"}}, true, true,
         "https://creds.example.com/c", std::nullopt},
        {"full plain http elsewhere refused", {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://203.0.113.5/c"}}, true,
         false, "", std::nullopt},
        {"token", {{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/r"}, {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "Basic x"}},
         true, true, "http://169.254.170.2/r", "Basic x"},
        {"token file wins",
         {{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/r"},
          {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "Basic x"},
          {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", token_file}},
         true, true, "http://169.254.170.2/r", "file-token"},
        {"token with a line break refused",
         {{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/r"}, {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", bad_file}},
         true, false, "", std::nullopt},
        {"none", {}, false, false, "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Container settings are read from the environment alone; no shared config is involved.
        auto got = container_settings(table(c.vars));
        ASSERT_EQ(got.has_value(), c.present);
        if (!c.present) continue;
        ASSERT_EQ(got->has_value(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ((*got)->url, c.url);
        EXPECT_EQ((*got)->authorization, c.auth);
    }
}

// A body is accepted when it holds AccessKeyId and SecretAccessKey; Token may be absent (empty)
// and extra fields are ignored. A missing secret, an unparsable Expiration, non-JSON or a
// non-object fails; "container" is the source label.
TEST(Credentials, CredentialsJsonTable) {
    struct Case {
        const char* body;
        bool ok;
        const char* token;
    } cases[] = {
        {R"({"AccessKeyId":"A","SecretAccessKey":"S","Token":"T","Expiration":"2030-01-01T00:00:00Z"})", true, "T"},
        {R"({"Code":"Success","Type":"AWS-HMAC","AccessKeyId":"A","SecretAccessKey":"S","Token":"T","Expiration":"2030-01-01T00:00:00Z","LastUpdated":"x"})",
         true, "T"},
        {R"({"AccessKeyId":"A","SecretAccessKey":"S"})", true, ""},
        {R"({"Code":"AssumeRoleUnauthorizedAccess","Message":"denied"})", false, ""},
        {R"({"AccessKeyId":"A"})", false, ""},
        {R"({"AccessKeyId":"A","SecretAccessKey":"S","Expiration":"tomorrow"})", false, ""},
        {"not json", false, ""},
        {"[]", false, ""},
    };
    for (const auto& c : cases) {
        auto got = parse_credentials_json(c.body, "container");
        ASSERT_EQ(got.has_value(), c.ok) << c.body;
        if (c.ok) {
            EXPECT_EQ(got->session_token, c.token) << c.body;
        }
    }
}

// Defaults are the IPv4 address, 1000 ms, one attempt and the IMDSv1 fallback on. The timeout is
// read in seconds (2.5 gives 2500 ms), a bad timeout or zero attempts keeps the default, a
// trailing slash is dropped from the endpoint, and the IPv6 mode switches address.
TEST(Credentials, InstanceMetadataSettingsTable) {
    struct Case {
        Vars vars;
        bool enabled;
        std::string endpoint;
        int timeout_ms, attempts;
        bool v1;
    } cases[] = {
        {{}, true, "http://169.254.169.254", 1000, 1, true},
        {{{"AWS_EC2_METADATA_DISABLED", "TRUE"}}, false, "", 0, 0, false},
        {{{"AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:8111/"}}, true, "http://127.0.0.1:8111", 1000, 1,
         true},
        {{{"AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE", "IPv6"}}, true, "http://[fd00:ec2::254]", 1000, 1, true},
        {{{"AWS_METADATA_SERVICE_TIMEOUT", "2.5"}, {"AWS_METADATA_SERVICE_NUM_ATTEMPTS", "3"}}, true,
         "http://169.254.169.254", 2500, 3, true},
        {{{"AWS_METADATA_SERVICE_TIMEOUT", "x"}, {"AWS_METADATA_SERVICE_NUM_ATTEMPTS", "0"}}, true,
         "http://169.254.169.254", 1000, 1, true},
        {{{"AWS_EC2_METADATA_V1_DISABLED", "true"}}, true, "http://169.254.169.254", 1000, 1, false},
    };
    for (const auto& c : cases) {
        auto env = table(c.vars);
        // imds_settings returns nullopt only when instance metadata is disabled.
        auto got = imds_settings(env, load_shared_config(env));
        ASSERT_EQ(got.has_value(), c.enabled);
        if (!got) continue;
        EXPECT_EQ(got->endpoint, c.endpoint);
        EXPECT_EQ(got->timeout.count(), c.timeout_ms);
        EXPECT_EQ(got->attempts, c.attempts);
        EXPECT_EQ(got->v1_fallback, c.v1);
    }
}

// A provider whose source is scripted, to watch the cache and the refresh.
class ScriptedProvider : public CredentialsProvider {
public:
    // An empty environment and no shared config: only the scripted answers decide the result.
    ScriptedProvider() : CredentialsProvider(ChainContext{table({}), {}, {}}) {}
    std::vector<std::expected<Credentials, std::string>> answers;
    int fetches = 0;

protected:
    boost::asio::awaitable<std::expected<Credentials, std::string>> fetch() override {
        // Answers are used in order and the last repeats once they run out; answers must not be
        // empty.
        auto a = answers[std::min<std::size_t>(fetches, answers.size() - 1)];
        ++fetches;
        co_return a;
    }
};

// Runs one get() to completion on a private io_context; io.run() returns only after the coroutine
// ends, so capturing out by reference holds. "not run" remains if it never assigns.
std::expected<Credentials, std::string> run_get(CredentialsProvider& p) {
    boost::asio::io_context io;
    std::expected<Credentials, std::string> out = std::unexpected(std::string("not run"));
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> { out = co_await p.get(); },
                          boost::asio::detached);
    io.run();
    return out;
}

TEST(Credentials, CacheRefreshesBeforeExpiry) {
    auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    // soon expires in two minutes, which the second get treats as due for refresh; later's hour
    // keeps it cached for the third get.
    Credentials soon{"OLD", "s", "t", now + std::chrono::minutes(2), "container"};
    Credentials later{"NEW", "s", "t", now + std::chrono::hours(1), "container"};
    // Credentials without an expiration are fetched once and never refreshed.
    Credentials fixed{"STATIC", "s", "", std::nullopt, "environment"};

    ScriptedProvider p;
    p.answers = {soon, later};
    EXPECT_EQ(run_get(p)->access_key_id, "OLD");
    // Inside the refresh window: fetched again.
    EXPECT_EQ(run_get(p)->access_key_id, "NEW");
    EXPECT_EQ(run_get(p)->access_key_id, "NEW");
    EXPECT_EQ(p.fetches, 2);

    ScriptedProvider s;
    s.answers = {fixed};
    run_get(s);
    run_get(s);
    EXPECT_EQ(s.fetches, 1);

    // A failed refresh keeps credentials that are still valid; an empty cache reports the failure.
    ScriptedProvider f;
    // The refresh fails, but OLD has not expired, so it is returned again.
    f.answers = {soon, std::unexpected(std::string("metadata down"))};
    EXPECT_EQ(run_get(f)->access_key_id, "OLD");
    EXPECT_EQ(run_get(f)->access_key_id, "OLD");
    ScriptedProvider e;
    e.answers = {std::unexpected(std::string("none"))};
    // With nothing cached, the fetch error itself is returned.
    EXPECT_FALSE(run_get(e));
}

TEST(Xml, TextOfFirstElement) {
    // The search must match the whole element name ("Code" not "CodeName"), accept attributes,
    // decode named and numeric references, and give "" for a self-closing element.
    const char* doc = "<A><Code>X</Code><CodeName>no</CodeName><B attr=\"1\">&lt;&#65;&#x42;&gt;</B><E/></A>";
    EXPECT_EQ(xml_text(doc, "Code"), "X");
    EXPECT_EQ(xml_text(doc, "B"), "<AB>");
    EXPECT_EQ(xml_text(doc, "E"), "");
    EXPECT_EQ(xml_text(doc, "Missing"), std::nullopt);
    // A missing element or one without a closing tag gives nullopt.
    EXPECT_EQ(xml_text("<Code>unterminated", "Code"), std::nullopt);
}

TEST(Xml, CharacterReferencesOutsideUnicodeStayAsWritten) {
    struct Row {
        const char* body;
        const char* want;
    };
    // Numeric references become UTF-8 only for code points in range; surrogates, zero, above
    // U+10FFFF, malformed digits and an overflowing decimal stay as written.
    for (const Row& r : {
             Row{"&#233;&#x1F600;", "\xc3\xa9\xf0\x9f\x98\x80"},
             Row{"&#x10FFFF;", "\xf4\x8f\xbf\xbf"},
             Row{"&#x110000;", "&#x110000;"},
             Row{"&#xD800;", "&#xD800;"},
             Row{"&#-1;", "&#-1;"},
             Row{"&#12abc;", "&#12abc;"},
             Row{"&#0;", "&#0;"},
             Row{"&#x;", "&#x;"},
             Row{"&#99999999999999999999;", "&#99999999999999999999;"},
         }) {
        EXPECT_EQ(xml_text(std::string("<M>") + r.body + "</M>", "M"), r.want) << r.body;
    }
}

}  // namespace

namespace {

// Resolves the whole chain, loading the shared config from the same environment.
std::expected<Credentials, std::string> run_chain(const Env& env) {
    boost::asio::io_context io;
    std::expected<Credentials, std::string> out = std::unexpected(std::string("not run"));
    ChainContext ctx{env, load_shared_config(env), std::nullopt};
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { out = co_await resolve_credentials(ctx); }, boost::asio::detached);
    io.run();
    return out;
}

}  // namespace

// A profile that was chosen but cannot be used stops the chain with an error naming the profile and
// the key; only an unnamed, missing default lets the search go on. So does a web identity or
// container configuration that cannot be used: it names the source meant, and trying the next one
// instead would fetch an identity nobody chose. Instance metadata is switched off, so going on
// shows as the chain's own "no credentials found".
TEST(Credentials, UnusableProfileStopsTheChainTable) {
    // The chain's own error when every source declines.
    const std::string kFallsThrough = "no credentials found";
    struct Case {
        const char* name;
        const char* config;
        const char* credentials;
        Vars vars;
        std::string error;  // a part of the chain's error; empty: credentials from the profile
    } cases[] = {
        {"named profile in neither file", "[profile dev]\nregion = eu-west-1\n", "[dev]\n", {{"AWS_PROFILE", "typo"}},
         "profile \"typo\" (named by AWS_PROFILE) is in neither the config file nor the credentials file"},
        {"named by the older variable", "", "", {{"AWS_DEFAULT_PROFILE", "typo"}},
         "profile \"typo\" (named by AWS_DEFAULT_PROFILE) is in neither"},
        {"default named explicitly must exist", "", "", {{"AWS_PROFILE", "default"}},
         "profile \"default\" (named by AWS_PROFILE) is in neither"},
        {"missing default, nothing named: goes on", "[profile dev]\nregion = eu-west-1\n", "", {}, kFallsThrough},
        {"no files at all: goes on", nullptr, nullptr, {}, kFallsThrough},
        {"role from another profile",
         "[profile assume]\nrole_arn = arn:aws:iam::123456789012:role/r\nsource_profile = base\n"
         "[profile base]\naws_access_key_id = BASE\naws_secret_access_key = s\n",
         "", {{"AWS_PROFILE", "assume"}}, "profile \"assume\": role_arn is not supported"},
        {"role beside static keys in the credentials file",
         "[profile mixed]\nrole_arn = arn:aws:iam::123456789012:role/r\ncredential_source = Ec2InstanceMetadata\n",
         "[mixed]\naws_access_key_id = MIXED\naws_secret_access_key = s\n", {{"AWS_PROFILE", "mixed"}},
         "profile \"mixed\": role_arn is not supported"},
        {"credential process in the default profile", "[default]\ncredential_process = /usr/bin/get-creds\n", "",
         {}, "profile \"default\": credential_process is not supported"},
        {"SSO session", "[profile sso]\nsso_session = corp\nsso_account_id = 1\nsso_role_name = r\n", "",
         {{"AWS_PROFILE", "sso"}}, "profile \"sso\": sso_account_id is not supported"},
        {"legacy SSO", "[profile old]\nsso_start_url = https://corp.example/start\n", "", {{"AWS_PROFILE", "old"}},
         "profile \"old\": sso_start_url is not supported"},
        // Supported neighbours: a web identity profile goes on to its own source, static keys are used.
        {"web identity profile", "[profile webid]\nrole_arn = arn:aws:iam::1:role/r\nweb_identity_token_file = /nonexistent/t\n",
         "", {{"AWS_PROFILE", "webid"}}, "web identity token file /nonexistent/t cannot be read"},
        {"static keys", "[profile keys]\naws_access_key_id = KEYS\naws_secret_access_key = s\n", "",
         {{"AWS_PROFILE", "keys"}}, ""},
        {"web identity token file without a role", "", "", {{"AWS_WEB_IDENTITY_TOKEN_FILE", "/nonexistent/t"}},
         "a web identity token file is configured without a role ARN"},
        {"web identity profile without a role", "[profile w]\nweb_identity_token_file = /nonexistent/t\n", "",
         {{"AWS_PROFILE", "w"}}, "a web identity token file is configured without a role ARN"},
        {"container address refused", "", "", {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://203.0.113.5/c"}},
         "AWS_CONTAINER_CREDENTIALS_FULL_URI host 203.0.113.5 is neither a loopback nor a container credentials address"},
        {"container token file unreadable", "", "",
         {{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/r"}, {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", "/nonexistent/tok"}},
         "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE cannot be read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Vars vars = c.vars;
        // Instance metadata is switched off so no case reaches the network, and falling through
        // ends in kFallsThrough.
        vars["AWS_EC2_METADATA_DISABLED"] = "true";
        // Without a file, the path names one that does not exist, so no file is read, not even
        // under HOME.
        vars["AWS_CONFIG_FILE"] = c.config ? dir.write("config", c.config) : dir.str() + "/none";
        vars["AWS_SHARED_CREDENTIALS_FILE"] = c.credentials ? dir.write("credentials", c.credentials) : dir.str() + "/none";
        auto got = run_chain(table(vars));
        if (c.error.empty()) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(got->source, "profile");
            continue;
        }
        // On unexpected success, the key id shows where the credentials came from.
        ASSERT_FALSE(got) << got->access_key_id;
        EXPECT_NE(got.error().find(c.error), std::string::npos) << got.error();
        // An error that stops the chain must not also read as having fallen through.
        if (c.error != kFallsThrough) {
            EXPECT_EQ(got.error().find(kFallsThrough), std::string::npos) << got.error();
        }
    }
}
