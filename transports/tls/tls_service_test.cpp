// The TLS services: built once from the certificate directory's files, two
// plug service entries of one name and type, configure operations addressed
// by id, and the files and settings that leave a service unbuilt.
#include <gtest/gtest.h>

#include <cstring>

#include "foundation/base/memory.h"

#include "net/net_plug_service.h"
#include "session/gui_tls_config.h"
#include "transports/tls/bv_tls_plug.h"
#include "transports/tls/gui_tls_plug.h"
#include "transports/tls/guitlsplug_module.h"
#include "transports/tls/tls_service.h"
#include "transports/tls/tls_test_support.h"

namespace {

// Settings and services are process-wide, so the defaults are restored both before and after each
// test; otherwise a file name changed in one test would carry over into the next.
class TlsService : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(kvxtest::tlsFixtures().ok);
        kvxtest::tlsDefaults();
    }
    void TearDown() override { kvxtest::tlsDefaults(); }
};

// Changes the PEM name to a missing file after the first build: a second call that still returns
// the same id, without a read error, proves that the stored service was used.
TEST_F(TlsService, BuiltOnceWithTwoEntriesOfOneNameAndType)
{
    const uint32_t gui = guiTlsPlugInitService();
    ASSERT_NE(gui, 0u);
    // Built: the files are not read again.
    globalTlsPemFileName = "missing.pem";
    // Capturing starts after the first build, so a read error found here could only come from the
    // second call.
    kvxtest::TlsTraceCapture trace;
    EXPECT_EQ(guiTlsPlugInitService(), gui);
    EXPECT_FALSE(trace.has("Failed to read"));

    const uint32_t device = bvTLSPlugInitService();
    ASSERT_NE(device, 0u);
    EXPECT_NE(device, gui);
    for (const uint32_t id : {gui, device}) {
        const NetPlugService *entry = netPlugServiceFindId(id);
        ASSERT_NE(entry, nullptr);
        EXPECT_STREQ(entry->name, "bvTLSPlug");
        EXPECT_EQ(entry->type, 72u);
    }
    EXPECT_TRUE(trace.has("TLSPLUG: device cipher list '" +
                          std::string(globalTlsDeviceCipherList) + "'"));
    // Device context: TLS 1.0 only, the peer's certificate checked.
    SSL_CTX *ctx = bvTLSPlugService()->ctx;
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_VERSION);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), TLS1_VERSION);
    EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), SSL_VERIFY_PEER);
    EXPECT_NE(bvTLSPlugService()->cert, nullptr);
    EXPECT_NE(bvTLSPlugService()->key, nullptr);
    EXPECT_EQ(std::string(bvTLSPlugService()->certPath),
              kvxtest::tlsFixtures().certDir + "/TpXCert.cer");
    // GUI context: clients are not asked for a certificate; root.pem's two
    // CA certificates and its CRL are in the store.
    EXPECT_EQ(SSL_CTX_get_verify_mode(guiTlsPlugService()->ctx), SSL_VERIFY_NONE);
    // Each comparison adds 0 or 1, so the loop counts the store's objects by type.
    int certs = 0, crls = 0;
    STACK_OF(X509_OBJECT) *objects =
        X509_STORE_get0_objects(SSL_CTX_get_cert_store(guiTlsPlugService()->ctx));
    for (int i = 0; i < sk_X509_OBJECT_num(objects); i++) {
        const X509_LOOKUP_TYPE type = X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i));
        certs += type == X509_LU_X509;
        crls += type == X509_LU_CRL;
    }
    EXPECT_EQ(certs, 2);
    EXPECT_EQ(crls, 1);

    // A rebuild after a reset reuses both entries.
    tlsServicesReset();
    // The reset makes the next init read the files again, so the valid name must be back before
    // it.
    globalTlsPemFileName = "server.pem";
    EXPECT_EQ(guiTlsPlugInitService(), gui);
    EXPECT_EQ(bvTLSPlugInitService(), device);
}

// Operations reach only plugs of their kind; the GUI plug answers its own.
TEST_F(TlsService, ConfigureOperationsAddressedById)
{
    // Constructing a GUI plug also builds the GUI service, so no separate init is needed.
    NetPlug *far = guiTlsPlugConstruct(nullptr, nullptr);
    ASSERT_NE(far, nullptr);
    // The device service must exist too. Its id is then valid, and the refusals below come from
    // the addressing and not from an unbuilt service.
    ASSERT_NE(bvTLSPlugInitService(), 0u);
    kvxtest::ScriptedPlug upper;
    upper.attach(far);
    ASSERT_TRUE(guiTlsPlugAdoptSocket(far, -1, nullptr, 0x7F000001, 4443));

    // A marker value: if it is unchanged after the refused call, the output was not written.
    uint32_t address = 0xDEADBEEF;
    kvxtest::TlsTraceCapture trace;
    EXPECT_NE(bvTLSPlugConfigGetRemoteAddress(far, &address), 0);
    EXPECT_EQ(address, 0xDEADBEEFu);
    EXPECT_TRUE(trace.has("TLSPLUG: netPlugConfigure() failed"));
    // The same idea with 7 in every field. The GUI plug accepts the operation and returns 0, yet
    // deviceId still holds the preset 7.
    DeviceAuthInfo info{7, 7, 7, 7};
    EXPECT_NE(bvTLSPlugConfigureGetDevice(far, &info), 0);
    EXPECT_EQ(guiTlsPlugConfigureGetDevice(far, &info), 0);
    EXPECT_EQ(info.deviceId, 7u);

    // The same plug answers once the request carries the GUI id, with the address given to
    // guiTlsPlugAdoptSocket.
    EXPECT_EQ(guiTlsPlugConfigGetRemoteAddress(far, &address), 0);
    EXPECT_EQ(address, 0x7F000001u);
    GuiTlsPlugConfig cfg{};
    ASSERT_EQ(guiTlsPlugConfigGet(far, &cfg), 0);
    EXPECT_EQ(cfg.address, 0x7F000001u);
    EXPECT_EQ(cfg.port, 4443u);
    EXPECT_EQ(cfg.socket, -1);
    // Values different from the adopted ones, so the second read shows that the set took effect.
    cfg.address = 0x0A000002;
    cfg.port = 99;
    EXPECT_EQ(guiTlsPlugConfigSet(far, &cfg), 0);
    GuiTlsPlugConfig back{};
    EXPECT_EQ(guiTlsPlugConfigGet(far, &back), 0);
    EXPECT_EQ(back.address, 0x0A000002u);
    EXPECT_EQ(back.port, 99u);

    const uint32_t gui = guiTlsPlugService()->serviceId;
    // This one carries the right id and reaches the plug, which does not know operation 11: it
    // returns 4 and traces the number.
    EXPECT_EQ(netPlugConfigure(far, gui, 11, 4, &address), 4);
    EXPECT_TRUE(trace.has("GUITLSPLUG: Unrecognined operation '11'"));

    // The session layer reads the peer through the reader the module's
    // start-up installs.
    guitlsplugStartup();
    // The reader must deliver the address and port set above, not the adopted ones. After the
    // module's shutdown the same call returns -1.
    GuiTlsPlugConfig seen{};
    EXPECT_EQ(sessionGuiTlsPeerGet(far, &seen), 0);
    EXPECT_EQ(seen.address, 0x0A000002u);
    EXPECT_EQ(seen.port, 99u);
    guitlsplugShutdown();
    EXPECT_EQ(sessionGuiTlsPeerGet(far, &seen), -1);

    // Destroys the plug, as the trace confirms, so far must not be used after this.
    netPlugDisconnect(far, NETPLUG_CAUSE_NORMAL);
    EXPECT_TRUE(trace.has("GUITLSPLUG: Destroying guiTlsPlug, cause=1"));
}

// Follows one failed build through all its layers: the key check, the service init and the plug
// constructor each leave their own trace, and the constructor returns null.
TEST_F(TlsService, MismatchedKeyLeavesTheGuiServiceUnbuiltUntilFixed)
{
    globalTlsPemFileName = "mismatch.pem";
    {
        kvxtest::TlsTraceCapture trace;
        EXPECT_EQ(guiTlsPlugConstruct(nullptr, nullptr), nullptr);
        // A key of another type goes into its own slot of the context; only
        // the explicit check finds that it does not belong to the certificate.
        EXPECT_TRUE(trace.has("GUITLSPLUG: Private key does not match the certificate public key"));
        EXPECT_TRUE(trace.has("guiTlsPlugInitService: guiTlsPlugSSLCtxInit() failed"));
        EXPECT_TRUE(trace.has("GUITLSPLUG: Init service failed."));
        // With no service built, the configure call returns 4 even for a null plug.
        uint32_t address = 0;
        EXPECT_EQ(guiTlsPlugConfigGetRemoteAddress(nullptr, &address), 4);
    }
    EXPECT_EQ(guiTlsPlugService()->serviceId, 0u);
    // Correcting the name is enough, without a reset: the failed build left the id at 0, so the
    // next constructor builds again.
    globalTlsPemFileName = "server.pem";
    NetPlug *far = guiTlsPlugConstruct(nullptr, nullptr);
    ASSERT_NE(far, nullptr);
    EXPECT_NE(guiTlsPlugService()->serviceId, 0u);
    netPlugDisconnect(far, NETPLUG_CAUSE_NORMAL);
}

// What each broken file or setting does to a build.
TEST_F(TlsService, FilesAndSettingsThatLeaveAServiceUnbuilt)
{
    // One setting is changed per row. The setting member points at the global variable itself,
    // value is what it is given, and text is the trace expected from a failed build, or null for a
    // row that builds.
    struct Case {
        const char *name;
        bool gui;
        const char **setting;
        const char *value;
        bool builds;
        const char *text;
    };
    // The rows follow the order of the build steps only loosely, but each failing one stops at a
    // different check. The wrong GUI phrase can fail only if the key in server.pem is encrypted.
    // The PEM certificate fails because the device loader expects DER. The 3DES row expects an
    // OpenSSL that offers no such suite; the default list also names two AES suites and still
    // builds.
    const Case cases[] = {
        {"GUI defaults", true, &globalTlsPemFileName, "server.pem", true, nullptr},
        {"GUI missing PEM", true, &globalTlsPemFileName, "none.pem", false, "Failed to read"},
        {"GUI missing CA file", true, &globalTlsCaPemFileName, "none.pem", false,
         "GUITLSPLUG: Failed to load ca file"},
        {"GUI CA file without entries", true, &globalTlsCaPemFileName, "index.txt", false,
         "Failed to read CaCert"},
        {"GUI wrong pass phrase", true, &globalTlsKeyPassPhrase, "wrong", false,
         "GUITLSPLUG: Failed to load private key file name"},
        {"device PBES2 key", false, &globalPrivateKeyFileName, "TpXKey.pkcs8", true, nullptr},
        {"device PBES1 key", false, &globalPrivateKeyFileName, "TpXKeyPbes1.pkcs8", true, nullptr},
        {"device wrong pass phrase", false, &globalTlsKeyPassPhrase, "wrong", false,
         "TLSPLUG: Failed to parse PRIVATE KEY file"},
        {"device missing certificate", false, &globalCertFileName, "none.cer", false,
         "TLSPLUG: Error opening CERT file"},
        {"device PEM certificate", false, &globalCertFileName, "ca.pem", false,
         "TLSPLUG: Failed to parse CERT file"},
        {"device 3DES-only list", false, &globalTlsDeviceCipherList, "EDH-RSA-DES-CBC3-SHA", false,
         "TLSPLUG: Error setting cipher list(no vaild ciphers)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every row needs an unbuilt service and default settings. A service left from the row
        // before would return its id without reading this row's file.
        kvxtest::tlsDefaults();
        *c.setting = c.value;
        kvxtest::TlsTraceCapture trace;
        const uint32_t id = c.gui ? guiTlsPlugInitService() : bvTLSPlugInitService();
        EXPECT_EQ(id != 0, c.builds);
        // A failed build leaves two traces: the step that went wrong and the summary of the init
        // function for that kind.
        if (c.text != nullptr) {
            EXPECT_TRUE(trace.has(c.text));
            EXPECT_TRUE(trace.has(c.gui ? "guiTlsPlugInitService: guiTlsPlugSSLCtxInit() failed"
                                        : "TLSPLUG: bvTLSPlugSSLCtxInit() failed"));
        }
        // The installation's pass phrase is in force: a warning, never the
        // phrase itself.
        EXPECT_EQ(trace.has("default pass phrase"), strcmp(globalTlsKeyPassPhrase, "quolvatip") == 0);
        EXPECT_FALSE(trace.has("quolvatip"));
    }
}

// The setting still holds the right phrase, so the first failure shows that the environment takes
// precedence. The second call succeeds without a reset because a failed build keeps nothing.
// EXPECT rather than ASSERT lets the test reach unsetenv even if the first check fails.
TEST_F(TlsService, PassPhraseFromTheEnvironment)
{
    setenv("KVX_TLS_KEY_PASSPHRASE", "wrong", 1);
    EXPECT_EQ(bvTLSPlugInitService(), 0u);
    unsetenv("KVX_TLS_KEY_PASSPHRASE");
    EXPECT_NE(bvTLSPlugInitService(), 0u);
}

// The file need not exist: the function only joins text and never opens the path.
TEST_F(TlsService, CertificatePathsJoinBaseDirectoryAndName)
{
    char *path = tlsCertPath("x.pem");
    // Must stop the test on null, since a std::string cannot be made from a null pointer.
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(std::string(path), std::string(zoGetBaseDir()) + "/var/certDB/TrustedCA/x.pem");
    bvFree(path);
}

} // namespace
