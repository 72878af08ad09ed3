// SPDX-License-Identifier: Apache-2.0
// The system proxy from the service's environment or /etc/environment, and the manager's
// reference count.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "foundation/crypto/SingletonObfuscationMgr.h"
#include "platform/linux/EnvironmentProxySettings.h"
#include "support/MoFile.h"
#include "support/TraceRecorder.h"
#include "upstream/PublicProxyManager.h"

namespace {

struct SettingsCase {
    const char* name;
    const char* variable;  // set in the service's environment; null for none
    const char* value;
    const char* file;  // the environment file's text; null for no file
    int result;
    const char* host;    // on 0
    int port;            // on 0
    const char* logged;  // a fragment some line must hold; null for none
};

class ProxySettingsTest : public ::testing::TestWithParam<SettingsCase> {};

// Guards the reading of the host's proxy: each form of the variable and of the file gives the
// proxy or no proxy, with the line that says why, and a password never reaches the log.
TEST_P(ProxySettingsTest, GiveTheProxyOrNoProxy) {
    const SettingsCase& c = GetParam();
    swg_test::TempFolder folder;
    const std::string file = folder.Path() + "/environment";
    if (c.file != nullptr) std::ofstream(file) << c.file;
    CEnvironmentProxySettings settings(
        [&c](const char* name) -> const char* {
            return c.variable != nullptr && std::strcmp(name, c.variable) == 0 ? c.value : nullptr;
        },
        file);
    swg_test::TraceRecorder trace;
    PublicProxyManager manager(settings);
    std::string host;
    int port = 0;
    EXPECT_EQ(manager.ObtainProxySettings(host, port), c.result);
    if (c.result == 0) {
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(port, c.port);
    }
    if (c.logged != nullptr) {
        EXPECT_FALSE(trace.With(c.logged).empty()) << c.logged;
    }
    EXPECT_TRUE(trace.With("s3cr3t").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Sources, ProxySettingsTest,
    ::testing::Values(
        SettingsCase{"Url", "https_proxy", "http://198.18.0.5:3128", nullptr, 0, "198.18.0.5", 3128,
                     "Proxy port is 3128"},
        SettingsCase{"UpperCaseNoScheme", "HTTPS_PROXY", " 198.18.0.6:8080/", nullptr, 0,
                     "198.18.0.6", 8080, nullptr},
        SettingsCase{"UserAndPasswordDropped", "https_proxy", "http://bob:s3cr3t@198.18.0.7:3128",
                     nullptr, 0, "198.18.0.7", 3128, "are not used"},
        SettingsCase{"EmptyOverridesTheFile", "https_proxy", "", "https_proxy=198.18.0.8:1\n", -1,
                     nullptr, 0, "HTTPS Proxy is not enabled"},
        SettingsCase{"NoPort", "https_proxy", "http://198.18.0.5", nullptr, -1, nullptr, 0,
                     "Proxy port was not found"},
        SettingsCase{"PortAbove65535", "https_proxy", "http://198.18.0.5:65536", nullptr, -1,
                     nullptr, 0, "Proxy port was not found"},
        SettingsCase{"PortNotANumber", "https_proxy", "http://198.18.0.5:31x8", nullptr, -1,
                     nullptr, 0, "Proxy port was not found"},
        SettingsCase{"HostName", "https_proxy", "http://proxy.example:3128", nullptr, -1, nullptr,
                     0, "not an IP address proxy.example"},
        SettingsCase{"NotHttp", "https_proxy", "socks5://198.18.0.5:1080", nullptr, -1, nullptr, 0,
                     "is not an HTTP proxy"},
        SettingsCase{"File", nullptr, nullptr,
                     "PATH=/usr/bin\nhttps_proxy=http://198.18.0.8:3128\n", 0, "198.18.0.8", 3128,
                     "https_proxy of"},
        SettingsCase{"FileCommentsQuotesExportNoLineEnd", nullptr, nullptr,
                     "# proxy\n  export HTTPS_PROXY=\"http://198.18.0.9:8080\"", 0, "198.18.0.9",
                     8080, nullptr},
        SettingsCase{
            "FileLastAssignmentCrLf", nullptr, nullptr,
            "https_proxy='http://198.18.0.1:1'\r\nhttps_proxy='http://198.18.0.10:3128'\r\n", 0,
            "198.18.0.10", 3128, nullptr},
        SettingsCase{"FileWithoutProxy", nullptr, nullptr, "LANG=C\nhttps_proxy\n", -1, nullptr, 0,
                     "HTTPS Proxy is not enabled"},
        SettingsCase{"NoFile", nullptr, nullptr, nullptr, -1, nullptr, 0, nullptr}),
    [](const ::testing::TestParamInfo<SettingsCase>& param) {
        return std::string(param.param.name);
    });

bool KeyManagerExists() {
    CSingletonObfuscationMgr* keys = CSingletonObfuscationMgr::acquireInstance();
    CSingletonObfuscationMgr::releaseInstance(keys);
    return keys != nullptr;
}

// Guards the reference count: every holder gets the one instance, a foreign pointer changes
// nothing, and the last reference takes the manager and its key away.
TEST(PublicProxyManagerInstance, LastReferenceTakesTheKeyAway) {
    PublicProxyManager* first = PublicProxyManager::AcquireSingletonInstance();
    ASSERT_NE(first, nullptr);
    {
        CSmartPtrInstance<PublicProxyManager> second(
            PublicProxyManager::AcquireSingletonInstance());
        EXPECT_EQ(second.get(), first);
    }
    PublicProxyManager* foreign = reinterpret_cast<PublicProxyManager*>(&first);
    PublicProxyManager::ReleaseSingletonInstance(foreign);
    EXPECT_TRUE(KeyManagerExists());
    PublicProxyManager::ReleaseSingletonInstance(first);
    EXPECT_FALSE(KeyManagerExists());
}

}  // namespace
