// Schema validation: missing and extra elements, input values, the
// empty-value rules, strict mode, output checks and the reason's cut.
#include <gtest/gtest.h>

#include <string>

#include "quilan/xmlreader.h"
#include "server_test_util.h"

namespace {

using namespace qn_test;

// INT and BOOL pair the type flag with VORN_F_VALIDATE because the type flag alone does not get a
// value checked: element "i" in the values table has VORN_F_INTEGER without it, and "abc" passes
// there.
constexpr vorn_flags_t OUT = VORN_F_OUTPUT, OPT = VORN_F_OPTIONAL, NONEMPTY = VORN_F_NONEMPTY,
                       INT = VORN_F_INTEGER | VORN_F_VALIDATE,
                       BOOL = VORN_F_BOOLEAN | VORN_F_VALIDATE;

vorn_apielement_t two_required[] = {{"a", "string", 0, V_PLAIN},
                                    {"b", "string", 0, V_PLAIN},
                                    {"out", "string", OUT, V_PLAIN},
                                    {nullptr, nullptr, 0, V_PLAIN}};
vorn_apielement_t one_required[] = {{"a", "string", 0, V_PLAIN}, {nullptr, nullptr, 0, V_PLAIN}};
// Everything here is optional, so a case can name just the elements it is about without also
// drawing a "Missing required" text.
vorn_apielement_t values[] = {{"n", "integer", INT | OPT, V_PLAIN},
                              {"m", "integer", INT | OPT, V_PLAIN},
                              {"f", "boolean", BOOL | OPT, V_PLAIN},
                              {"s", "string", NONEMPTY | OPT, V_PLAIN},
                              {"vol", "volume-info", NONEMPTY | OPT, V_PLAIN},
                              {"i", "integer", VORN_F_INTEGER | OPT, V_PLAIN},
                              {nullptr, nullptr, 0, V_PLAIN}};

struct Case {
    const char *what;
    vorn_apielement_t *schema;
    // The server is shared by all rows of the test, so this is written for each row; a 0 clears
    // what an earlier row allowed.
    uint32_t allow;      // validate-empty flags of the server
    bool strict;         // schema_validator
    const char *call;    // the call element
    // The empty string also selects the branch in InputChecks: such a row expects success, and its
    // eno is not compared.
    std::string reason;  // "" when valid
    int eno;
};

const Case kCases[] = {
    {"both missing", two_required, 0, false, "<c/>", "Missing required input(s) - a, b", 13006},
    {"outputs are not required inputs", two_required, 0, false, "<c><a/><b/></c>", "", 0},
    {"extra only", one_required, 0, false, "<c><a>1</a><z/></c>", "Extra input(s) - z", 22},
    {"missing and extra", one_required, 0, false, "<c><z/><y/></c>",
     "Missing required input(s) - a;Extra input(s) - z, y", 22},
    {"value message before extra", values, 0, false, "<c><n>x</n><z/></c>",
     "Invalid integer value for input - n, z", 22},
    {"blank non-empty string", values, 0, false, "<c><s>  \n </s></c>",
     "Invalid empty value for input - s", 13006},
    {"empty integer is empty, not bad", values, 0, false, "<c><n/></c>",
     "Invalid empty value for input - n", 13006},
    {"empty integer allowed, bad one reported", values, VORN_ALLOW_EMPTY_INTEGER, false,
     "<c><n/><m>12x</m></c>", "Invalid integer value for input - m", 13006},
    {"integer forms that pass", values, 0, false, "<c><n>-17</n><m>0042</m><n>  5</n><m>-</m></c>",
     "", 0},
    {"trailing blank and plus fail", values, 0, false, "<c><n>5 </n><m>+5</m></c>",
     "Invalid integer value for input - n; Invalid integer value for input - m", 13006},
    {"integer flag without validate checks emptiness only", values, 0, false, "<c><i>abc</i></c>",
     "", 0},
    {"boolean forms", values, 0, false, "<c><f>TRUE</f><f>0</f><f>t</f></c>", "", 0},
    {"bad boolean first", values, 0, false, "<c><f>Yes</f></c>",
     " Invalid boolean value for input - f", 13006},
    {"bad boolean second", values, 0, false, "<c><n>x</n><f>true </f></c>",
     "Invalid integer value for input - n;  Invalid boolean value for input - f", 13006},
    {"empty boolean allowed", values, VORN_ALLOW_EMPTY_BOOLEAN, false, "<c><f/></c>", "", 0},
    {"empty boolean, only integers allowed", values, VORN_ALLOW_EMPTY_INTEGER, false, "<c><f/></c>",
     "Invalid empty value for input - f", 13006},
    {"non-empty string needs both allow bits to be empty", values,
     VORN_ALLOW_EMPTY_INTEGER | VORN_ALLOW_EMPTY_BOOLEAN, false, "<c><s/></c>", "", 0},
    {"structured input, lenient", values, 0, false, "<c><vol><x/></vol></c>",
     "Invalid empty value for input - vol", 13006},
    {"structured input, strict", values, 0, true, "<c><vol><x/></vol></c>", "", 0},
};

// Each test gets its own server, so the empty-value flags and the strict setting that InputChecks
// changes cannot reach another test.
class Schema : public ::testing::Test {
protected:
    void SetUp() override { server = vorn_server_new(kNs, kDtd, allow_all, nullptr, 1, 0); }
    void TearDown() override { vorn_server_free(server); }
    vorn_server_t *server = nullptr;
};

qn_elem_t *parse(const char *xml)
{
    qn_elem_t *e = qn_vorn_get_elem_from_raw_xmlinput(xml);
    EXPECT_NE(e, nullptr) << xml;
    return e;
}

TEST_F(Schema, InputChecks)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        vorn_apilist_t api = {kNs, "c", nullptr, nullptr, VORN_morbel, 0, c.schema};
        vorn_set_validate_empty_flags(server, c.allow);
        server->schema_validator = c.strict;
        Call call(server, &api);
        qn_elem_t *in = parse(c.call);
        qn_elem_t *result = qn_results_new("passed", nullptr, -1);
        int ok = vorn_check_inputs(call.ctx, in, result);
        if (c.reason.empty()) {
            EXPECT_EQ(ok, 1);
            EXPECT_TRUE(qn_results_status(result));
        } else {
            EXPECT_EQ(ok, 0);
            EXPECT_FALSE(qn_results_status(result));
            EXPECT_EQ(qn_results_errno(result), c.eno);
            EXPECT_EQ(std::string(qn_results_reason(result)), c.reason);
        }
        qn_elem_free(in);
        qn_elem_free(result);
    }
}

TEST_F(Schema, InputCheckWithoutTargetMarksNothing)
{
    vorn_apilist_t api = {kNs, "c", nullptr, nullptr, VORN_morbel, 0, one_required};
    Call call(server, &api);
    qn_elem_t *in = parse("<c/>");
    EXPECT_EQ(vorn_check_schema_elements(call.ctx, in, nullptr, "input"), 0);
    EXPECT_EQ(qn_attr_get(in, "status"), nullptr);
    // Another direction text owns no schema element: only extras count.
    EXPECT_EQ(vorn_check_schema_elements(call.ctx, in, in, "Input"), 1);
    qn_elem_free(in);
}

TEST_F(Schema, OutputChecks)
{
    vorn_apielement_t schema[] = {{"name", "string", 0, V_PLAIN},
                                  {"name", "string", OUT | OPT, V_PLAIN},
                                  {"size", "integer", OUT | INT, V_PLAIN},
                                  {nullptr, nullptr, 0, V_PLAIN}};
    vorn_apilist_t api = {kNs, "c", nullptr, nullptr, VORN_morbel, 0, schema};
    Call call(server, &api);
    const struct {
        const char *result;
        std::string reason;
        int eno;
    } cases[] = {
        // A name shared with an input is not extra; output values are not checked.
        {"<results status='passed'><name>n</name><size>big</size></results>", "", 0},
        {"<results status='passed'><name/></results>", "Missing required output(s) - size", 13006},
        {"<results status='passed'><size>1</size><z>1</z></results>", "Extra output(s) - z", 22},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.result);
        qn_elem_t *r = parse(c.result);
        int ok = vorn_check_outputs(call.ctx, r);
        EXPECT_EQ(ok, c.reason.empty() ? 1 : 0);
        if (!c.reason.empty()) {
            EXPECT_EQ(std::string(qn_results_reason(r)), c.reason);
            EXPECT_EQ(qn_results_errno(r), c.eno);
            EXPECT_FALSE(qn_elem_has_children(r));  // outputs dropped with the failure
        }
        qn_elem_free(r);
    }
}

TEST_F(Schema, ReasonIsCutAt255Characters)
{
    vorn_apilist_t api = {kNs, "c", nullptr, nullptr, VORN_morbel, 0, one_required};
    Call call(server, &api);
    const struct {
        bool multibyte;
        size_t kept;
    } cases[] = {
        {false, 255},
        // Children named "\xC3\xA9\xC3\xA9\xC3\xA9x" put byte 255 right after a lead
        // byte: the cut goes back to the start of that character.
        {true, 254},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kept);
        std::string xml = "<c>", expected = "Missing required input(s) - a;Extra input(s) - ";
        for (int i = 0; i < 40; ++i) {
            std::string name =
                c.multibyte ? "\xC3\xA9\xC3\xA9\xC3\xA9x" : "extra" + std::to_string(i);
            xml += "<" + name + "/>";
            expected += (i ? ", " : "") + name;
        }
        xml += "</c>";
        ASSERT_GT(expected.size(), 255u);
        expected.resize(c.kept);

        qn_elem_t *in = parse(xml.c_str());
        qn_elem_t *result = qn_results_new("passed", nullptr, -1);
        EXPECT_EQ(vorn_check_inputs(call.ctx, in, result), 0);
        EXPECT_EQ(std::string(qn_results_reason(result)), expected);
        EXPECT_EQ(qn_results_errno(result), 22);
        qn_elem_free(in);
        qn_elem_free(result);
    }
}

TEST_F(Schema, ArrayTypedefChecksLeaveTextsAlone)
{
    char *text = nullptr;
    vorn_check_missing_array_typedef_elements("volume-info[]", nullptr, &text, "input");
    vorn_check_extra_array_typedef_elements("volume-info[]", nullptr, &text);
    EXPECT_EQ(text, nullptr);
}

}  // namespace
