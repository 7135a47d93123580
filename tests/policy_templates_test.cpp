// The Group Policy templates as a policy editor reads them: well-formed XML, the ADMX's
// structure (namespaces, the category, three machine policies on the agent's key with the
// agent's value names), and every string and presentation it names present in both languages,
// each presentation's control bound to its policy's element.
#include "base/policy.h"
#include "support/test_paths.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

namespace pt = boost::property_tree;

namespace {

const std::filesystem::path templates =
    std::filesystem::path(kc::test::paths::source_dir) / "packaging/windows/policy";
const std::string NS = "http://schemas.microsoft.com/GroupPolicy/2006/07/PolicyDefinitions";

pt::ptree read(const std::filesystem::path& file) {
    pt::ptree t;
    pt::read_xml(file.string(), t, pt::xml_parser::trim_whitespace);
    return t;
}

// "$(string.X)" -> "X" (or the presentation form); empty when it is not such a reference.
std::string ref(const std::string& text, const std::string& kind) {
    const std::string head = "$(" + kind + ".";
    if (!text.starts_with(head) || !text.ends_with(")")) return {};
    return text.substr(head.size(), text.size() - head.size() - 1);
}

}  // namespace

TEST(PolicyTemplates, TheAdmxAndItsTwoLanguagesAgree) {
    const pt::ptree admx = read(templates / "KestruneConnect.admx").get_child("policyDefinitions");
    EXPECT_EQ(admx.get<std::string>("<xmlattr>.xmlns"), NS);
    EXPECT_EQ(admx.get<std::string>("<xmlattr>.schemaVersion"), "1.0");
    EXPECT_FALSE(admx.get<std::string>("policyNamespaces.target.<xmlattr>.namespace").empty());
    const std::string prefix = admx.get<std::string>("policyNamespaces.target.<xmlattr>.prefix");
    EXPECT_FALSE(prefix.empty());

    std::set<std::string> strings, presentations, categories;
    for (const auto& [tag, c] : admx.get_child("categories")) {
        ASSERT_EQ(tag, "category");
        categories.insert(c.get<std::string>("<xmlattr>.name"));
        strings.insert(ref(c.get<std::string>("<xmlattr>.displayName"), "string"));
    }
    EXPECT_EQ(categories, std::set<std::string>{"KestruneConnect"});
    for (const auto& [tag, d] : admx.get_child("supportedOn.definitions"))
        strings.insert(ref(d.get<std::string>("<xmlattr>.displayName"), "string"));

    // Each policy: machine class, the agent's key, one element whose valueName the agent reads.
    std::map<std::string, std::string> element_of;  // presentation id -> element id
    std::set<std::string> value_names;
    for (const auto& [tag, p] : admx.get_child("policies")) {
        ASSERT_EQ(tag, "policy");
        const std::string name = p.get<std::string>("<xmlattr>.name");
        EXPECT_EQ(p.get<std::string>("<xmlattr>.class"), "Machine") << name;
        EXPECT_EQ(p.get<std::string>("<xmlattr>.key"), "SOFTWARE\\Policies\\Kestrune\\Connect")
            << name;
        EXPECT_EQ(p.get<std::string>("parentCategory.<xmlattr>.ref"), "KestruneConnect") << name;
        for (const char* a : {"displayName", "explainText"}) {
            const std::string s = ref(p.get<std::string>(std::string("<xmlattr>.") + a), "string");
            EXPECT_FALSE(s.empty()) << name << " " << a;
            strings.insert(s);
        }
        const std::string pres = ref(p.get<std::string>("<xmlattr>.presentation"), "presentation");
        ASSERT_FALSE(pres.empty()) << name;
        presentations.insert(pres);
        const auto& elements = p.get_child("elements");
        ASSERT_EQ(elements.size(), 1u) << name;
        const auto& [kind, e] = elements.front();
        value_names.insert(e.get<std::string>("<xmlattr>.valueName"));
        element_of[pres] = e.get<std::string>("<xmlattr>.id");
        if (kind == "enum") {
            std::set<std::string> values;
            for (const auto& [item_tag, item] : e) {
                if (item_tag != "item") continue;
                strings.insert(ref(item.get<std::string>("<xmlattr>.displayName"), "string"));
                values.insert(item.get<std::string>("value.string"));
            }
            EXPECT_EQ(values, (std::set<std::string>{"allow", "ask", "deny"})) << name;
        } else {
            EXPECT_EQ(kind, "text") << name;
        }
    }
    EXPECT_EQ(value_names, (std::set<std::string>{std::string(kc::policy::API_BASE_NAME),
                                                  std::string(kc::policy::PROXY_NAME),
                                                  std::string(kc::policy::REMOTE_COMMANDS_NAME)}));
    EXPECT_EQ(strings.count(""), 0u) << "a display text that is no $(string.…) reference";

    for (const char* language : {"it-IT", "en-US"}) {
        SCOPED_TRACE(language);
        const pt::ptree adml = read(templates / language / "KestruneConnect.adml")
                                   .get_child("policyDefinitionResources");
        EXPECT_EQ(adml.get<std::string>("<xmlattr>.xmlns"), NS);
        std::set<std::string> defined;
        for (const auto& [tag, s] : adml.get_child("resources.stringTable")) {
            ASSERT_EQ(tag, "string");
            EXPECT_FALSE(s.data().empty());
            defined.insert(s.get<std::string>("<xmlattr>.id"));
        }
        for (const auto& s : strings) EXPECT_TRUE(defined.count(s)) << "missing string " << s;
        std::set<std::string> shown;
        for (const auto& [tag, p] : adml.get_child("resources.presentationTable")) {
            ASSERT_EQ(tag, "presentation");
            const std::string id = p.get<std::string>("<xmlattr>.id");
            shown.insert(id);
            ASSERT_EQ(p.size(), 2u) << id;  // the attributes and one control
            const auto& control = std::next(p.begin())->second;
            EXPECT_EQ(control.get<std::string>("<xmlattr>.refId"), element_of[id]) << id;
        }
        EXPECT_EQ(shown, presentations);
    }
}
