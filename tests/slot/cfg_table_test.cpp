/* The built-in table: every item the product names is present with its
 * type, and the generator builds it from the source table deterministically
 * and refuses broken tables. */
#include "cfg_blob.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>

using namespace cfgtest;

namespace {

/* Every item id the slot service, the token models, the front ends, the
 * prompt server and the token manager read. */
const u32 kNamedItems[] = {
    0x00000012u, 0x00000015u, 0x00000018u, 0x00010002u, 0x00010003u, 0x00010004u, 0x00010005u,
    0x00010006u, 0x00010007u, 0x0001000Bu, 0x0001000Du, 0x0001000Fu, 0x0001001Bu, 0x0001001Du,
    0x0001001Eu, 0x0001001Fu, 0x00010020u, 0x00010021u, 0x00010022u, 0x00010023u, 0x00010024u,
    0x00010025u, 0x00010026u, 0x00010027u, 0x00010028u, 0x00010029u, 0x0001002Au, 0x0001002Bu,
    0x0001002Cu, 0x0001002Du, 0x0001002Eu, 0x0001002Fu, 0x00010030u, 0x00010031u, 0x00010032u,
    0x00010033u, 0x00010034u, 0x00010035u, 0x00010036u, 0x00010037u, 0x00010038u, 0x00010039u,
    0x0001003Au, 0x0001003Bu, 0x0001003Du, 0x0001003Eu, 0x0001003Fu, 0x00010040u, 0x00010041u,
    0x00010043u, 0x00010044u, 0x00010045u, 0x00010046u, 0x00010047u, 0x00010048u, 0x00010049u,
    0x0001004Cu, 0x00010053u, 0x00010054u, 0x00010055u, 0x00010056u, 0x00010057u, 0x00010058u,
    0x00010059u, 0x0001005Au, 0x0001005Bu, 0x00020010u, 0x00020011u, 0x00020013u, 0x00020014u,
    0x00020016u, 0x00020017u, 0x00020019u, 0x0002001Au, 0x00040001u, 0x0004000Eu, 0x0010002Fu,
    0x00110002u, 0x0011002Du, 0x0011002Eu, 0x00110031u, 0x00120006u, 0x00120007u, 0x00120009u,
    0x0012000Au, 0x0012000Bu, 0x0012000Cu, 0x0012000Du, 0x0012000Eu, 0x00120010u, 0x00120011u,
    0x00120032u, 0x00120033u, 0x00120035u, 0x00120037u, 0x00120038u, 0x00120039u, 0x0012003Au,
    0x0012003Bu, 0x0012003Cu, 0x0012003Du, 0x0012003Fu, 0x00120040u, 0x00120041u, 0x00120042u,
    0x00120043u, 0x00120044u, 0x00140001u, 0x00140012u, 0x00140013u, 0x00140014u, 0x00140015u,
    0x00140016u, 0x0014001Cu, 0x0014001Du, 0x0014001Fu, 0x00140020u, 0x00140021u, 0x00140022u,
    0x00140023u, 0x00140024u, 0x00140025u, 0x00140026u, 0x00140030u, 0x00140045u, 0x00140046u,
    0x00140047u, 0x00140048u, 0x00140049u, 0x00210001u, 0x00210002u, 0x00210011u, 0x00210012u,
    0x00210013u, 0x00210014u, 0x00210016u, 0x00210017u, 0x00210018u, 0x0021001Bu, 0x00210024u,
    0x00210025u, 0x00210026u, 0x00210027u, 0x00210028u, 0x00210029u, 0x0021002Au, 0x0021002Du,
    0x0021002Eu, 0x00210042u, 0x00210044u, 0x00210045u, 0x00210046u, 0x00210047u, 0x00210048u,
    0x00210049u, 0x00210051u, 0x0021005Eu, 0x0021005Fu, 0x00210061u, 0x00210062u, 0x00210063u,
    0x00210064u, 0x00210065u, 0x00210066u, 0x00210067u, 0x00210069u, 0x0021006Au, 0x0021006Cu,
    0x0021006Du, 0x0021006Eu, 0x0021006Fu, 0x00210070u, 0x00210072u, 0x00210073u, 0x00210074u,
    0x00210075u, 0x00210076u, 0x00210077u, 0x0021007Au, 0x0021007Bu, 0x0021007Cu, 0x0021007Du,
    0x0021007Eu, 0x0021007Fu, 0x00210080u, 0x00210081u, 0x00210082u, 0x00210083u, 0x00210084u,
    0x00210085u, 0x00210089u, 0x0021008Au, 0x0021008Bu, 0x0021008Cu, 0x0021008Du, 0x0021008Eu,
    0x0021008Fu, 0x00210091u, 0x00210092u, 0x00210093u, 0x00210099u, 0x0021009Au, 0x0021009Cu,
    0x00210106u, 0x00210116u, 0x00210119u, 0x0021011Au, 0x0021011Bu, 0x0021011Cu, 0x0021011Du,
    0x0021011Eu, 0x0021011Fu, 0x00210120u, 0x00210121u, 0x00210122u, 0x00210123u, 0x00210124u,
    0x00210125u, 0x00210126u, 0x0021012Au, 0x0021012Bu, 0x0021012Cu, 0x0021012Du, 0x0021012Eu,
    0x0021012Fu, 0x00210130u, 0x00210131u, 0x00210132u, 0x00210133u, 0x00220005u, 0x00220008u,
};

// Walks the list above and reads each id through the reader that fits the type inside the id.
// Since the store refuses a known table and index under another type, a successful read confirms
// the type as well as the presence.
TEST(CfgTable, EveryNamedItemIsPresentWithItsType)
{
    Store s;
    ASSERT_EQ(s.rv, 0u);
    for (u32 id : kNamedItems) {
        // Adds the id to the failure messages of the whole iteration, including those from the
        // language loop.
        SCOPED_TRACE(testing::Message() << std::hex << "item 0x" << id);
        switch (KO_CFG_TYPE(id)) {
        case KO_CFG_TYPE_TEXT:
            // A text must be complete in all three languages, as its columns are filled separately
            // in the source table.
            for (u32 language : {KO_LANG_EN, KO_LANG_ZH_CN, KO_LANG_ZH_TW}) {
                ASSERT_EQ(KoCfgSetLangId(s.use, language), 0u);
                const std::string text = s.Text(id);
                EXPECT_FALSE(text.empty()) << language;
                // Text returns a failure as a string of this form, which would otherwise pass the
                // check for an empty text.
                EXPECT_EQ(text.find("<error "), std::string::npos) << language;
                /* References all resolve within the store's passes. */
                EXPECT_EQ(text.find("$(0x"), std::string::npos) << language << ": " << text;
            }
            break;
        case KO_CFG_TYPE_RAW: {
            u32 length = 0;
            // A size query with no buffer is enough to show that the item exists and has content.
            EXPECT_EQ(KoCfgGetValue(s.use, id, nullptr, &length), 0u);
            EXPECT_GT(length, 0u);
            break;
        }
        default: {
            u32 value = 0;
            // Accepts one-, two- and four-byte items alike, so the number types need no cases of
            // their own. The value may be anything, including 0.
            EXPECT_EQ(KoCfgGetU4(s.use, id, &value), 0u);
            break;
        }
        }
    }
    /* Items the product leaves out on purpose. */
    u32 length = 0;
    for (u32 absent : {0x00110003u, 0x00210078u, 0x00210079u, 0x0001004Du})
        EXPECT_EQ(KoCfgGetValue(s.use, absent, nullptr, &length), KO_R_NOT_FOUND);
}

// Compares whole texts after expansion, so a changed word in a referenced item shows up here too.
// Format marks such as %s pass through the store unchanged.
TEST(CfgTable, DialogTextsReadAsWritten)
{
    Store s;
    ASSERT_EQ(s.rv, 0u);
    const struct {
        u32 language;
        u32 id;
        const char *text;
    } cases[] = {
        {KO_LANG_EN, 0x0021007Au, "Verify KoKey User PIN"},
        {KO_LANG_EN, 0x00210106u, "Verify KoKey Admin PIN"},
        {KO_LANG_EN, 0x0021007Eu, "Please input KoKey PIN (6-16 chars)"},
        {KO_LANG_EN, 0x00210017u, "Vorelin KoKey Tool"},
        {KO_LANG_EN, 0x0021006Cu, "Message"},
        {KO_LANG_EN, 0x00210132u,
         "Fingerprint alias: %s\r\nPress this button to delete the fingerprint"},
        {KO_LANG_ZH_CN, 0x0021007Au, "验证KoKey用户PIN码"},
        {KO_LANG_ZH_CN, 0x0021007Eu, "请输入KoKeyPIN码（6-16位）"},
        {KO_LANG_ZH_TW, 0x0021007Au, "驗證KoKey使用者PIN碼"},
        {KO_LANG_ZH_TW, 0x0021006Cu, "提示"},
    };
    for (const auto &c : cases) {
        // Set again for each case, because the language stays with the opened store.
        ASSERT_EQ(KoCfgSetLangId(s.use, c.language), 0u);
        EXPECT_EQ(s.Text(c.id), c.text);
    }
}

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string, so
// callers need a check of their own to tell the two apart.
std::string Slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

/* A scratch folder for generator runs. */
struct TempDir {
    // Stays empty when the folder could not be made, which the tests assert on before they build
    // file names from it.
    std::string path;
    TempDir()
    {
        // Has to be a writable array, since mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/ko_cfg_gen_XXXXXX";
        if (mkdtemp(tmpl))
            path = tmpl;
    }
    ~TempDir()
    {
        // Deletes the folder with the blobs and logs in it. The negation uses the result of
        // system, which a plain cast to void does not do for compilers that warn about ignored
        // results.
        if (!path.empty())
            (void)!system(("rm -rf '" + path + "'").c_str());
    }
};

/* Runs the generator; its exit status, and its messages in *err. */
int Generate(const std::string &table, const std::string &blob, std::string *err = nullptr)
{
    // Sits next to the blob, so it disappears with the scratch folder.
    const std::string log = blob + ".log";
    // The single quotes keep file names with spaces together in the shell, and the redirection
    // captures the messages on standard error alone.
    const std::string cmd = std::string(KO_TEST_PYTHON) + " '" + KO_TEST_CFG_GENERATOR + "' '" +
                            table + "' --blob '" + blob + "' 2>'" + log + "'";
    const int status = system(cmd.c_str());
    if (err)
        *err = Slurp(log);
    // The value from system is a wait status, not an exit code. A run that did not exit normally,
    // for example one killed by a signal, gives -1 and so never counts as a success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Generates twice from the same table and compares the files with each other and then with the
// blob linked into the library. A table edited without rebuilding the library makes the second
// comparison fail.
TEST(CfgGenerator, BuildsTheLinkedBlobDeterministically)
{
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string a = dir.path + "/a.bin", b = dir.path + "/b.bin";
    ASSERT_EQ(Generate(KO_TEST_CFG_TABLE, a), 0);
    ASSERT_EQ(Generate(KO_TEST_CFG_TABLE, b), 0);
    const std::string first = Slurp(a);
    EXPECT_EQ(first, Slurp(b));
    /* The library carries exactly what the source table gives now. */
    u32 length = 0;
    BuiltinRecords(&length);
    // The leading length word counts the records but not its own four bytes. This has to hold
    // before the memcmp, which would otherwise read past the shorter of the two. It also rules out
    // that the files matched above because both were empty.
    ASSERT_EQ(first.size(), length + 4u);
    EXPECT_EQ(memcmp(first.data(), g_pu1ConfigProjStd, first.size()), 0);
}

TEST(CfgGenerator, RefusesBrokenTables)
{
    // An empty setting (all three columns empty) is sound.
    const std::string good = "0x00010002\tKeyName\ttext\tKoKey\tKoKey\tKoKey\t\n"
                             "0x00020010\tPinMin\tu8\t6\t\t\t\n"
                             "0x00310001\tNothing\ttext\t\t\t\t\n";
    // Each case adds to the sound rows just what breaks one rule, such as 256 for a u8, whose
    // largest value is 255, or a type column that disagrees with the id. The message is a part of
    // the text expected on standard error.
    const struct {
        const char *what;
        std::string rows;
        const char *message;
    } cases[] = {
        {"duplicate id", good + "0x00020010\tAgain\tu8\t7\t\t\t\n", "duplicate id"},
        {"same table and index", good + "0x00040010\tOther\tu32\t7\t\t\t\n", "duplicate id"},
        {"bad type", good + "0x00020011\tX\tu64\t7\t\t\t\n", "bad type"},
        {"type not in the id", good + "0x00020011\tX\tu32\t7\t\t\t\n", "does not carry type"},
        {"missing column", good + "0x00020011\tX\tu8\t7\t\t\n", "columns"},
        {"missing language", good + "0x00010011\tX\ttext\tA\tB\t\t\n", "three language columns"},
        {"dangling reference", good + "0x00010011\tX\ttext\t$(0x00010099)\tB\tC\t\n",
         "missing item"},
        {"reference loop",
         good + "0x00010011\tX\ttext\t$(0x00010012)\tB\tC\t\n"
                "0x00010012\tY\ttext\t$(0x00010011)\tB\tC\t\n",
         "loop"},
        {"number too wide", good + "0x00020011\tX\tu8\t256\t\t\t\n", "does not fit"},
        {"raw not hexadecimal", good + "0x00000011\tX\traw\t12G4\t\t\t\n", "hexadecimal"},
        {"number with languages", good + "0x00020011\tX\tu8\t1\t1\t\t\n", "language columns"},
        {"bad escape", good + "0x00010011\tX\ttext\ta\\q\tB\tC\t\n", "bad escape"},
        {"table 8", good + "0x00820011\tX\tu8\t1\t\t\t\n", "bits outside"},
    };
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string table = dir.path + "/items.tsv", blob = dir.path + "/out.bin";
    {
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the generator opens it.
        std::ofstream(table) << good;
        // Without this check the refusals below would mean little, as the shared rows themselves
        // might be what the generator rejects.
        EXPECT_EQ(Generate(table, blob), 0) << "the base table is sound";
    }
    for (const auto &c : cases) {
        std::ofstream(table, std::ios::trunc) << c.rows;
        std::string err;
        EXPECT_NE(Generate(table, blob, &err), 0) << c.what;
        // A non-zero status alone could also come from an interpreter that does not start. The
        // message shows that the generator refused the table, and for the intended reason.
        EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
    }
}

// The generator's limit matches the five passes of the store: a sixth level would reach the user
// as a raw "$(0x...)" in the text.
TEST(CfgGenerator, AcceptsAFiveLevelChainAndRefusesSix)
{
    // Gives one row for each level, referring to the next one, and a plain last row. chain(5)
    // therefore has six items and five references to follow. The reference is in the first
    // language column alone, so the depth of one column is enough for a refusal.
    auto chain = [](u32 levels) {
        std::ostringstream rows;
        for (u32 k = 1; k <= levels; ++k) {
            char row[160];
            snprintf(row, sizeof row, "0x%08X\tL%u\ttext\t$(0x%08X)\tx\tx\t\n", 0x00010000u | k, k,
                     0x00010000u | (k + 1));
            rows << row;
        }
        char last[96];
        snprintf(last, sizeof last, "0x%08X\tEnd\ttext\tend\tx\tx\t\n", 0x00010000u | (levels + 1));
        rows << last;
        return rows.str();
    };
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string table = dir.path + "/items.tsv", blob = dir.path + "/out.bin";
    // Closes the file at the end of the statement, so the generator sees all rows.
    std::ofstream(table, std::ios::trunc) << chain(5);
    EXPECT_EQ(Generate(table, blob), 0);
    std::ofstream(table, std::ios::trunc) << chain(6);
    std::string err;
    EXPECT_NE(Generate(table, blob, &err), 0);
    // The wording tells a chain that is too deep from a loop or a missing item, which have
    // messages of their own.
    EXPECT_NE(err.find("deeper"), std::string::npos) << err;
}

} // namespace
