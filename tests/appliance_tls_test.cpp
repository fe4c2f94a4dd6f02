// Appliance runs over TLS: the appliance must present a certificate that a
// trusted CA signed for its name before any credentials are sent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "appliance_fake.h"
#include "support/certs.h"

using namespace appliance_fake;

namespace {

class ApplianceTls : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The system trust store of this process is the test CA alone.
        setenv("SSL_CERT_FILE", qn_test::test_certs().ca_cert.c_str(), 1);
        // OpenSSL also looks for CAs in this directory, so a value inherited from the environment
        // could add trusted CAs.
        unsetenv("SSL_CERT_DIR");
    }
    // gtest runs this even after a failed ASSERT, so HTTPS cannot leak into the next test.
    void TearDown() override { jv_api_set_transport(JV_API_TRANSPORT_HTTP, nullptr); }

    static qn_test::PeerOptions tls(bool right_name) { return qn_test::with_tls({}, !right_name); }
};

}  // namespace

TEST_F(ApplianceTls, SingleHostRunsVerifyTheAppliance)
{
    ASSERT_EQ(jv_api_set_transport(JV_API_TRANSPORT_HTTPS, nullptr), JV_API_SUCCESS);
    AuthInfo a = auth();
    {
        qn_test::Peer peer(qn_test::Peer::reply(passed()), tls(true));
        EXPECT_EQ(jv_api_reboot("localhost", peer.port(), &a, nullptr), JV_API_SUCCESS);
        const std::string req = peer.request(0);
        EXPECT_EQ(command_of(req), "<reboot/>");
        EXPECT_NE(req.find(std::string("Authorization: Basic ") + kBasic), std::string::npos);
    }
    {
        // The commands with a time budget take the module's transport too.
        qn_test::Peer peer(qn_test::Peer::reply(passed()), tls(true));
        EXPECT_EQ(jv_api_set_with_timeout("localhost", peer.port(), &a, "k", "v", 2),
                  JV_API_SUCCESS);
        EXPECT_EQ(command_of(peer.request(0)), "<set><key name='k'>v</key></set>");
    }
    {
        qn_test::Peer impostor(qn_test::Peer::reply(passed()), tls(false));
        EXPECT_EQ(jv_api_reboot("localhost", impostor.port(), &a, nullptr), JV_API_TRANSPORT_ERROR);
        EXPECT_EQ(impostor.request(0), "");  // the credentials never went out
    }
}

TEST_F(ApplianceTls, MultiHostRunsVerifyEachAppliance)
{
    qn_test::Peer good(qn_test::Peer::reply(passed("<value>secure</value>")), tls(true));
    qn_test::Peer impostor(qn_test::Peer::reply(passed("<value>x</value>")), tls(false));
    AuthInfo a = auth();
    array_ptr hosts(ptrarray_new(delete_table));
    for (const qn_test::Peer *p : {&good, &impostor}) {
        strtab_t *item = host_item("localhost", p->port(), &a);
        // The module's transport is still HTTP here; HTTPS comes from each host's own entry.
        strtab_add_num(item, "transport", JV_API_TRANSPORT_HTTPS);
        ptrarray_append(hosts.get(), item);
    }
    strtab_t *values = nullptr;
    // The run as a whole succeeds although one of its two hosts fails verification.
    EXPECT_EQ(jv_api_show_multi(hosts.get(), "k", &values, 3), JV_API_SUCCESS);
    // Takes ownership before the ASSERT below, which may leave the function.
    table_ptr owned(values);
    ASSERT_NE(values, nullptr);
    EXPECT_EQ(strtab_size(values), 1u);
    // Both hosts are called localhost, so only the value tells which one answered.
    EXPECT_STREQ(strtab_get(values, "localhost"), "secure");
    EXPECT_EQ(impostor.request(0), "");
}

// The process-wide TLS settings: another CA file in place of the system's,
// the checks turned off, a client certificate, and the reason of a failed
// handshake kept for the thread.
TEST_F(ApplianceTls, SettingsChooseTheTrustAndSayWhyAHandshakeFailed)
{
    const auto &certs = qn_test::test_certs();
    ASSERT_EQ(jv_api_set_transport(JV_API_TRANSPORT_HTTPS, nullptr), JV_API_SUCCESS);
    AuthInfo a = auth();
    struct Case {
        const char *name;
        const char *ca_file;
        bool_t verify;
        bool right_name;
        jv_api_error_t code;
        const char *reason_has;  // null: no TLS failure kept
    } cases[] = {
        {"system store (the test CA)", nullptr, 1, true, JV_API_SUCCESS, nullptr},
        {"an unrelated CA in its place", certs.other_ca_cert.c_str(), 1, true,
         JV_API_TRANSPORT_ERROR, "certificate verify failed"},
        {"the wrong name", nullptr, 1, false, JV_API_TRANSPORT_ERROR, "certificate verify failed"},
        {"the wrong name, checks off", nullptr, 0, false, JV_API_SUCCESS, nullptr},
        {"an unrelated CA, checks off", certs.other_ca_cert.c_str(), 0, true, JV_API_SUCCESS,
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(jv_api_set_ca_certs(c.ca_file, nullptr), JV_API_SUCCESS);
        ASSERT_EQ(jv_api_set_server_verification(c.verify), JV_API_SUCCESS);
        qn_test::Peer peer(qn_test::Peer::reply(passed()), tls(c.right_name));
        EXPECT_EQ(jv_api_reboot("localhost", peer.port(), &a, nullptr), c.code);
        const char *why = jv_api_last_tls_error();
        if (c.reason_has) {
            ASSERT_NE(why, nullptr);
            EXPECT_NE(std::string(why).find(c.reason_has), std::string::npos) << why;
            EXPECT_EQ(peer.request(0), "");
        } else {
            EXPECT_EQ(why, nullptr) << why;
        }
    }
    EXPECT_EQ(jv_api_set_server_verification(2), JV_API_ERROR);
    EXPECT_EQ(jv_api_set_client_cert(nullptr, certs.client_key.c_str()), JV_API_ERROR);

    // A client certificate that the appliance demands.
    qn_test::PeerOptions o = tls(true);
    o.require_client_cert = true;
    o.client_ca_file = certs.ca_cert;
    {
        qn_test::Peer peer(qn_test::Peer::reply(passed()), o);
        ASSERT_EQ(jv_api_set_client_cert(certs.client_cert.c_str(), certs.client_key.c_str()),
                  JV_API_SUCCESS);
        EXPECT_EQ(jv_api_reboot("localhost", peer.port(), &a, nullptr), JV_API_SUCCESS);
        EXPECT_NE(peer.request(0), "");
    }
    ASSERT_EQ(jv_api_set_client_cert(nullptr, nullptr), JV_API_SUCCESS);
    ASSERT_EQ(jv_api_set_ca_certs(nullptr, nullptr), JV_API_SUCCESS);
    ASSERT_EQ(jv_api_set_server_verification(1), JV_API_SUCCESS);
}
