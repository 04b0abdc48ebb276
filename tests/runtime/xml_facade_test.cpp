// XML facade: loading, walking, texts and attributes, the declared encoding,
// building, writing and reading back.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ko/runtime.h"
#include "ko/xml.h"

namespace {

// A loaded document, freed at the end of the test.
class Doc {
public:
    explicit Doc(void *handle = nullptr) : m_handle(handle) {}
    // Copying is off because two owners of one handle would both pass it to KoXmlFree.
    Doc(const Doc &) = delete;
    Doc &operator=(const Doc &) = delete;
    ~Doc()
    {
        if (m_handle)
            KoXmlFree(m_handle);
    }
    void *get() const { return m_handle; }
    // Gives a loader the address of the owned handle. Use it on an empty Doc: a handle already
    // held would be overwritten and never reach KoXmlFree.
    void **out() { return &m_handle; }

private:
    void *m_handle;
};

// A length of 0 makes the text run to its terminating NUL, so a string with an embedded NUL is cut
// there. The result code is returned unchecked because some callers may expect a failure.
u32 Load(const std::string &text, Doc &doc)
{
    return KoXmlLoadFromMemory(text.c_str(), 0, doc.out());
}

// Follows the two-call rule: a null buffer asks for the count, then a second call fills a vector
// of exactly that size. Without children the second call is skipped.
std::vector<void *> Children(void *node)
{
    u32 n = 0;
    EXPECT_EQ(KoXmlGetChildren(node, nullptr, &n), 0u);
    std::vector<void *> out(n);
    if (n) {
        EXPECT_EQ(KoXmlGetChildren(node, out.data(), &n), 0u);
    }
    return out;
}

// A null name becomes "(null)", because building a std::string from a null pointer is undefined.
// Text() does the same, which keeps an element without text apart from one whose text is empty.
std::string Name(void *element)
{
    const char *name = nullptr;
    EXPECT_EQ(KoXmlGetClassName(element, &name), 0u);
    return name ? name : "(null)";
}

std::string Text(void *element)
{
    const char *text = nullptr;
    EXPECT_EQ(KoXmlGetText(element, &text), 0u);
    return text ? text : "(null)";
}

// Returns null when no child has that name. A miss is not an error for the facade, so the expected
// 0 holds then too and callers test the pointer.
void *Child(void *node, const char *name)
{
    void *child = nullptr;
    EXPECT_EQ(KoXmlGetSingleChild(node, name, &child), 0u);
    return child;
}

std::string Printed(void *doc)
{
    // The size includes the terminating NUL: five printed characters give 6. The second call has
    // to report the same size, and the NUL is then cut off so that the result compares with a
    // plain string.
    u32 size = 0;
    EXPECT_EQ(KoXmlWriteToMemory(doc, nullptr, &size), 0u);
    std::string out(size, '\0');
    EXPECT_EQ(KoXmlWriteToMemory(doc, &out[0], &size), 0u);
    EXPECT_EQ(size, out.size());
    out.resize(size ? size - 1 : 0); // the NUL
    return out;
}

// Turns a UTF-8 literal into GBK bytes at run time. The output has to fit 256 bytes; 0xFFFFFFFF is
// the failure value and leads to an empty string.
std::string Gbk(const char *utf8)
{
    char out[256];
    const u32 n = LinuxUtf8ToGbk(utf8, static_cast<u32>(strlen(utf8)), out, sizeof(out));
    EXPECT_NE(n, 0xFFFFFFFFu);
    return std::string(out, n == 0xFFFFFFFFu ? 0 : n);
}

// Restores the process-wide switch a test changes.
class CondenseGuard {
public:
    // Saving here and restoring in the destructor brings the switch back even when an ASSERT
    // leaves the test early.
    CondenseGuard() { KoXmlGetCondenseWhiteSpace(&m_saved); }
    ~CondenseGuard() { KoXmlSetCondenseWhiteSpace(m_saved); }

private:
    u32 m_saved = 1;
};

TEST(XmlLoad, WellFormedLoadsAndBrokenIsAParseErrorWithNoDocument)
{
    struct Case {
        const char *text;
        u32 expected;
    };
    std::string deep; // well formed, but nested beyond the parser's limit
    // Wraps the string from the inside out: two rounds give <a><a></a></a>, the whole loop 200
    // levels. deep has to outlive the table below, which keeps just its c_str() pointer.
    for (int i = 0; i < 200; ++i)
        deep = "<a>" + deep + "</a>";
    const Case cases[] = {
        {"<a/>", 0},
        {"<?xml version=\"1.0\"?><r><a x=\"1\">t</a><!-- c --><b/></r>", 0},
        {"<a><b>unterminated", KO_R_XML_PARSE},
        {"<a><b></b>", KO_R_XML_PARSE},
        {"<a></b>", KO_R_XML_PARSE},
        {"", KO_R_XML_PARSE},
        {" \n\t ", KO_R_XML_PARSE},
        {"<a x=\"1\" x=\"2\"/>", KO_R_XML_PARSE}, // attribute twice
        {"<a x=1/>", KO_R_XML_PARSE},
        {"<a/>trailing text", KO_R_XML_PARSE},
        {"</x>", KO_R_XML_PARSE},                   // nothing before a stray end tag
        {"<!-- c -->text</x><a/>", KO_R_XML_PARSE}, // text outside the root
        {"<a/><?pi after the root?>", KO_R_XML_PARSE},
        {deep.c_str(), KO_R_XML_PARSE},
    };
    for (const Case &c : cases) {
        // The handle starts as a non-null dummy, so the null expected after a failed load proves
        // that the loader wrote it.
        void *doc = reinterpret_cast<void *>(0x1);
        EXPECT_EQ(KoXmlLoadFromMemory(c.text, 0, &doc), c.expected) << c.text;
        if (c.expected == 0) {
            ASSERT_NE(doc, nullptr);
            EXPECT_EQ(KoXmlFree(doc), 0u);
        } else {
            EXPECT_EQ(doc, nullptr) << c.text;
        }
    }
}

TEST(XmlLoad, LengthBoundsTheTextWithoutANul)
{
    // The declaration has 21 characters, the elements 15, and 4 blanks follow, which makes the 40
    // asserted below. Blanks after the root but inside the bound are accepted.
    const std::string docText = "<?xml version=\"1.0\"?><r><a>x</a></r>    ";
    ASSERT_EQ(docText.size(), 40u);
    // The buffer goes on with bytes that would not parse; no NUL after 40.
    std::vector<char> buffer(docText.begin(), docText.end());
    const std::string tail = "<<<garbage";
    buffer.insert(buffer.end(), tail.begin(), tail.end());
    Doc doc;
    ASSERT_EQ(KoXmlLoadFromMemory(buffer.data(), 40, doc.out()), 0u);
    EXPECT_EQ(Text(Child(Child(doc.get(), "r"), "a")), "x");

    // The same buffer at its full length takes in the tail and fails, which shows that the bound
    // of 40 kept the garbage out above.
    Doc whole;
    EXPECT_EQ(KoXmlLoadFromMemory(buffer.data(), static_cast<u32>(buffer.size()), whole.out()),
              KO_R_XML_PARSE);
    // A NUL within the length ends the text there.
    const char withNul[] = "<a/>\0<<<";
    Doc nul;
    // sizeof gives 9: four bytes of <a/>, the inner NUL, three bytes of garbage and the literal's
    // own NUL.
    EXPECT_EQ(KoXmlLoadFromMemory(withNul, sizeof(withNul), nul.out()), 0u);
}

TEST(XmlLoad, FromFileAndMissingFile)
{
    // mkstemp overwrites the six X in place, so path has to be a writable array and not a pointer
    // to a literal.
    char path[] = "/tmp/ko-xml-test-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string text = "<r><a k=\"v\">file</a></r>";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    Doc doc;
    EXPECT_EQ(KoXmlLoadFromFile(path, doc.out()), 0u);
    EXPECT_EQ(Text(Child(Child(doc.get(), "r"), "a")), "file");
    unlink(path);

    // The path was unlinked just above, so it names a file known to be gone. A file that cannot be
    // read gives the same code as a malformed one.
    void *missing = reinterpret_cast<void *>(0x1);
    EXPECT_EQ(KoXmlLoadFromFile(path, &missing), KO_R_XML_PARSE);
    EXPECT_EQ(missing, nullptr);
}

TEST(XmlEncoding, DeclaredEncodingIsLookedUpWithoutRegardToCase)
{
    struct Case {
        const char *text;
        u32 result;
        u32 charSet;
    };
    // The declaration has to be the document's first node: an element or a comment there gives
    // KO_R_BAD_DATA. Encoding names compare whole, so gbk2 is not GBK. A first node such as
    // xml-stylesheet still passes for a declaration, while other does not.
    const Case cases[] = {
        {"<?xml version=\"1.0\" encoding=\"utf-8\"?><a/>", 0, KO_XML_CHARSET_UTF8},
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><a/>", 0, KO_XML_CHARSET_UTF8},
        {"<?xml version=\"1.0\" encoding=\"GBK\"?><a/>", 0, KO_XML_CHARSET_GBK},
        {"<?xml version='1.0' encoding = 'gbk' standalone='yes'?><a/>", 0, KO_XML_CHARSET_GBK},
        {"<?xml version=\"1.0\" encoding=\"GB2312\"?><a/>", 0, KO_XML_CHARSET_GB2312},
        {"<?xml version=\"1.0\" encoding=\"gb18030\"?><a/>", 0, KO_XML_CHARSET_GB18030},
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>", 0, KO_XML_CHARSET_OTHER},
        {"<?xml version=\"1.0\" encoding=\"gbk2\"?><a/>", 0, KO_XML_CHARSET_OTHER},
        {"<?xml version=\"1.0\"?><a/>", 0, KO_XML_CHARSET_OTHER},
        {"<a/>", KO_R_BAD_DATA, 0x55},
        {"<!-- first --><a/>", KO_R_BAD_DATA, 0x55},
        {"<?xml-stylesheet href=\"s\"?><a/>", 0, KO_XML_CHARSET_OTHER},
        {"<?other encoding=\"gbk\"?><a/>", KO_R_BAD_DATA, 0x55},
    };
    for (const Case &c : cases) {
        Doc doc;
        ASSERT_EQ(Load(c.text, doc), 0u) << c.text;
        // The preset 0x55 is what the KO_R_BAD_DATA rows expect to find again: on that failure the
        // output stays unwritten.
        u32 charSet = 0x55;
        EXPECT_EQ(KoXmlGetEncoding(doc.get(), &charSet), c.result) << c.text;
        EXPECT_EQ(charSet, c.charSet) << c.text;
    }
}

// Texts and attributes come back in the document's own bytes without conversion, so the expected
// values are GBK strings as well. The encoding is asked through the element req, which makes the
// facade find the owning document.
TEST(XmlEncoding, GbkDocumentKeepsItsBytesAndAnElementFindsItsDocument)
{
    const std::string name = Gbk("张三"), value = Gbk("签名数据");
    const std::string text = "<?xml version=\"1.0\" encoding=\"GBK\"?>\n<req><name>" + name +
                             "</name><data v=\"" + value + "\"/></req>";
    Doc doc;
    ASSERT_EQ(Load(text, doc), 0u);
    void *req = Child(doc.get(), "req");
    ASSERT_NE(req, nullptr);
    u32 charSet = 0;
    EXPECT_EQ(KoXmlGetEncoding(req, &charSet), 0u);
    EXPECT_EQ(charSet, KO_XML_CHARSET_GBK);
    EXPECT_EQ(Text(Child(req, "name")), name);
    const char *v = nullptr;
    EXPECT_EQ(KoXmlGetAttribute(Child(req, "data"), "v", &v), 0u);
    EXPECT_EQ(std::string(v ? v : ""), value);
}

TEST(XmlWalk, ChildrenAreElementsInOrderUnderTheTwoCallRule)
{
    Doc doc;
    ASSERT_EQ(Load("<?xml version=\"1.0\"?><r>text<!-- c --><one/><two>2</two></r>", doc), 0u);
    void *r = Child(doc.get(), "r");
    ASSERT_NE(r, nullptr);
    // The document's children: the root only, the declaration is skipped.
    ASSERT_EQ(Children(doc.get()).size(), 1u);

    u32 n = 0;
    EXPECT_EQ(KoXmlGetChildren(r, nullptr, &n), 0u);
    EXPECT_EQ(n, 2u);
    void *handles[2] = {nullptr, nullptr};
    // Room for one handle where two are needed: the call has to refuse, raise n to 2 and leave the
    // array untouched, so a caller can enlarge the buffer and retry.
    n = 1;
    EXPECT_EQ(KoXmlGetChildren(r, handles, &n), KO_R_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(handles[0], nullptr);
    n = 2;
    ASSERT_EQ(KoXmlGetChildren(r, handles, &n), 0u);
    EXPECT_EQ(Name(handles[0]), "one");
    EXPECT_EQ(Name(handles[1]), "two");
    EXPECT_EQ(Children(handles[0]).size(), 0u);

    // Lookup by name gives the same pointer as the list, so handles of one node can be compared
    // directly.
    EXPECT_EQ(Child(r, "two"), handles[1]);
    EXPECT_EQ(Child(r, "three"), nullptr);
    EXPECT_EQ(Child(r, "TWO"), nullptr); // names compare exactly
}

TEST(XmlRead, TextsAreTheFirstChildWhenItIsText)
{
    Doc doc;
    // In n an element precedes the text and hides it. CDATA counts as text and keeps its markup
    // characters, and entities are decoded: character 4E2D becomes the UTF-8 bytes E4 B8 AD.
    ASSERT_EQ(Load("<r><t>plain</t><e/><n><x/>after</n><c><![CDATA[<raw>&]]></c>"
                   "<ent>&lt;&amp;&gt;&quot;&#x4E2D;</ent></r>",
                   doc),
              0u);
    void *r = Child(doc.get(), "r");
    EXPECT_EQ(Text(Child(r, "t")), "plain");
    EXPECT_EQ(Text(Child(r, "e")), "(null)");
    EXPECT_EQ(Text(Child(r, "n")), "(null)");
    EXPECT_EQ(Text(Child(r, "c")), "<raw>&");
    EXPECT_EQ(Text(Child(r, "ent")), "<&>\"\xE4\xB8\xAD");
    // The mixed-content text of r is not first.
    EXPECT_EQ(Text(r), "(null)");
}

TEST(XmlRead, WhiteSpaceIsCondensedUnlessSwitchedOff)
{
    CondenseGuard guard;
    const std::string text = "<r a=\"  kept  as is \">\n   several   words \n  here  </r>";
    struct Case {
        u32 set;
        u32 get;
        const char *expected;
    };
    // Switched on, outer blanks go and each inner run shrinks to one space; switched off, the text
    // stays byte for byte. Setting 2 reads back as 0 and acts as off, so it is not taken for true.
    const Case cases[] = {
        {1, 1, "several words here"},
        {0, 0, "\n   several   words \n  here  "},
        {2, 0, "\n   several   words \n  here  "},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(KoXmlSetCondenseWhiteSpace(c.set), 0u);
        u32 flag = 7;
        EXPECT_EQ(KoXmlGetCondenseWhiteSpace(&flag), 0u);
        EXPECT_EQ(flag, c.get);
        // Each case parses the text anew after the switch is set. The attribute has to keep its
        // blanks under every setting.
        Doc doc;
        ASSERT_EQ(Load(text, doc), 0u);
        void *r = Child(doc.get(), "r");
        EXPECT_EQ(Text(r), c.expected) << c.set;
        const char *a = nullptr;
        EXPECT_EQ(KoXmlGetAttribute(r, "a", &a), 0u);
        EXPECT_STREQ(a, "  kept  as is ");
    }
}

TEST(XmlRead, AttributesOneByOneAndAll)
{
    Doc doc;
    ASSERT_EQ(Load("<r id=\"7\" name='x &amp; y' empty=\"\"/>", doc), 0u);
    void *r = Child(doc.get(), "r");
    const char *value = nullptr;
    EXPECT_EQ(KoXmlGetAttribute(r, "name", &value), 0u);
    EXPECT_STREQ(value, "x & y");
    // The stale value shows that a missing attribute also nulls the output pointer.
    value = "stale";
    EXPECT_EQ(KoXmlGetAttribute(r, "missing", &value), KO_R_XML_NO_ATTRIBUTE);
    EXPECT_EQ(value, nullptr);

    u32 n = 0;
    EXPECT_EQ(KoXmlGetAttributes(r, nullptr, &n), 0u);
    EXPECT_EQ(n, 3u);
    BlkXmlAttributeTag items[3] = {};
    n = 2;
    EXPECT_EQ(KoXmlGetAttributes(r, items, &n), KO_R_BUFFER_TOO_SMALL);
    EXPECT_EQ(items[0].pszName, nullptr);
    n = 3;
    ASSERT_EQ(KoXmlGetAttributes(r, items, &n), 0u);
    // Attributes come in document order, and an empty one gives an empty string and not null,
    // which tells it from a missing one.
    const char *names[] = {"id", "name", "empty"}, *values[] = {"7", "x & y", ""};
    for (int i = 0; i < 3; ++i) {
        EXPECT_STREQ(items[i].pszName, names[i]);
        EXPECT_STREQ(items[i].pszValue, values[i]);
    }
}

TEST(XmlArgs, NullsAndHandlesOfTheWrongKindAreInvalid)
{
    Doc doc;
    ASSERT_EQ(Load("<r a=\"1\"/>", doc), 0u);
    void *d = doc.get();
    void *r = Child(d, "r");
    void *out = nullptr;
    const char *text = nullptr;
    u32 n = 0;
    EnCharSet cs = 0;
    BlkXmlAttributeTag items[1];
    char buffer[64];
    // The initialisers run in order on one shared document, so each call relies on the earlier
    // ones having been refused: had KoXmlFree(r) freed the tree, later calls would use dead
    // handles. The printed index counts from 0, so call 7 is KoXmlFree(r).
    const u32 results[] = {
        KoXmlLoadFromMemory(nullptr, 0, &out),
        KoXmlLoadFromMemory("<a/>", 0, nullptr),
        KoXmlLoadFromFile(nullptr, &out),
        KoXmlLoadFromFile("/tmp/x.xml", nullptr),
        KoXmlCreate(KO_XML_CHARSET_UTF8, nullptr),
        KoXmlCreate(4, &out), // no such character set
        KoXmlFree(nullptr),
        KoXmlFree(r), // an element is not a document
        KoXmlGetEncoding(nullptr, &cs),
        KoXmlGetEncoding(d, nullptr),
        KoXmlGetChildren(nullptr, nullptr, &n),
        KoXmlGetChildren(d, nullptr, nullptr),
        KoXmlGetSingleChild(nullptr, "r", &out),
        KoXmlGetSingleChild(d, nullptr, &out),
        KoXmlGetSingleChild(d, "r", nullptr),
        KoXmlGetClassName(nullptr, &text),
        KoXmlGetClassName(r, nullptr),
        KoXmlGetClassName(d, &text),
        KoXmlGetText(nullptr, &text),
        KoXmlGetText(d, &text),
        KoXmlGetAttribute(nullptr, "a", &text),
        KoXmlGetAttribute(r, nullptr, &text),
        KoXmlGetAttribute(d, "a", &text),
        KoXmlGetAttributes(nullptr, items, &n),
        KoXmlGetAttributes(r, items, nullptr),
        KoXmlGetAttributes(d, items, &n),
        KoXmlAddChild(nullptr, "x", nullptr, &out),
        KoXmlAddChild(r, nullptr, nullptr, &out),
        KoXmlSetAttribute(d, "a", "1"),
        KoXmlSetAttribute(r, nullptr, "1"),
        KoXmlSetAttribute(r, "a", nullptr),
        KoXmlSetText(d, "t"),
        KoXmlSetText(r, nullptr),
        KoXmlWriteToMemory(r, buffer, &n),
        KoXmlWriteToMemory(d, buffer, nullptr),
        KoXmlWriteToFile(r, "/tmp/x.xml"),
        KoXmlWriteToFile(d, nullptr),
        KoXmlGetCondenseWhiteSpace(nullptr),
    };
    for (size_t i = 0; i < sizeof(results) / sizeof(results[0]); ++i)
        EXPECT_EQ(results[i], KO_R_INVALID_ARG) << "call " << i;
}

TEST(XmlBuild, BuildWriteAndReadBack)
{
    Doc doc;
    ASSERT_EQ(KoXmlCreate(KO_XML_CHARSET_GBK, doc.out()), 0u);
    void *root = nullptr, *item = nullptr, *empty = nullptr;
    ASSERT_EQ(KoXmlAddChild(doc.get(), "root", nullptr, &root), 0u);
    const std::string gbk = Gbk("中文");
    ASSERT_EQ(KoXmlAddChild(root, "item", gbk.c_str(), &item), 0u);
    // A null text makes an element without content. A null last argument, as in the next call,
    // means that the caller does not want the new handle.
    ASSERT_EQ(KoXmlAddChild(root, "empty", nullptr, &empty), 0u);
    ASSERT_EQ(KoXmlAddChild(root, "last", "a<b&c", nullptr), 0u);
    EXPECT_EQ(KoXmlSetAttribute(item, "id", "1"), 0u);
    EXPECT_EQ(KoXmlSetAttribute(item, "id", "2"), 0u); // replaces
    EXPECT_EQ(KoXmlSetAttribute(item, "q", "say \"hi\""), 0u);

    // Children are indented by four blanks, an element holding just text stays on one line, and an
    // empty one closes itself. id shows 2 in first place because setting it again replaces the
    // value where it stands.
    const std::string expected = "<?xml version=\"1.0\" encoding=\"gbk\" ?>\n"
                                 "<root>\n"
                                 "    <item id=\"2\" q=\"say &quot;hi&quot;\">" +
                                 gbk +
                                 "</item>\n"
                                 "    <empty/>\n"
                                 "    <last>a&lt;b&amp;c</last>\n"
                                 "</root>\n";
    EXPECT_EQ(Printed(doc.get()), expected);

    // Two-call sizes: the printed length is one short (the NUL).
    std::vector<char> out(expected.size() + 1);
    u32 size = static_cast<u32>(expected.size());
    EXPECT_EQ(KoXmlWriteToMemory(doc.get(), out.data(), &size), KO_R_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, expected.size() + 1);
    size = static_cast<u32>(expected.size() + 1);
    ASSERT_EQ(KoXmlWriteToMemory(doc.get(), out.data(), &size), 0u);
    EXPECT_EQ(size, expected.size() + 1);
    EXPECT_EQ(out.back(), '\0');

    // Read back from memory and from a file.
    char path[] = "/tmp/ko-xml-test-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // mkstemp serves here to reserve a unique name; KoXmlWriteToFile opens the path itself.
    close(fd);
    ASSERT_EQ(KoXmlWriteToFile(doc.get(), path), 0u);
    // Pass 0 reads the memory buffer, whose final NUL allows a length of 0, and pass 1 reads the
    // file. Both have to give the same tree.
    for (int fromFile = 0; fromFile < 2; ++fromFile) {
        Doc back;
        if (fromFile)
            ASSERT_EQ(KoXmlLoadFromFile(path, back.out()), 0u);
        else
            ASSERT_EQ(KoXmlLoadFromMemory(out.data(), 0, back.out()), 0u);
        u32 cs = 0;
        EXPECT_EQ(KoXmlGetEncoding(back.get(), &cs), 0u);
        EXPECT_EQ(cs, KO_XML_CHARSET_GBK);
        void *r = Child(back.get(), "root");
        ASSERT_EQ(Children(r).size(), 3u);
        void *i = Child(r, "item");
        EXPECT_EQ(Text(i), gbk);
        const char *q = nullptr;
        EXPECT_EQ(KoXmlGetAttribute(i, "q", &q), 0u);
        EXPECT_STREQ(q, "say \"hi\"");
        EXPECT_EQ(Text(Child(r, "last")), "a<b&c");
    }
    unlink(path);
    EXPECT_EQ(KoXmlWriteToFile(doc.get(), "/nonexistent-dir/x/out.xml"), KO_R_GENERAL);
}

TEST(XmlBuild, EveryCharacterSetNamesItsEncoding)
{
    const struct {
        EnCharSet cs;
        const char *name;
    } cases[] = {
        {KO_XML_CHARSET_UTF8, "utf-8"},
        {KO_XML_CHARSET_GBK, "gbk"},
        {KO_XML_CHARSET_GB18030, "GB18030"},
        {KO_XML_CHARSET_GB2312, "gb2312"},
    };
    // A document fresh from KoXmlCreate holds the declaration alone, so it prints as one line.
    // Reading the encoding back has to map the printed name to the same character set.
    for (const auto &c : cases) {
        Doc doc;
        ASSERT_EQ(KoXmlCreate(c.cs, doc.out()), 0u);
        EXPECT_EQ(Printed(doc.get()),
                  std::string("<?xml version=\"1.0\" encoding=\"") + c.name + "\" ?>\n");
        u32 cs = 0xFF;
        EXPECT_EQ(KoXmlGetEncoding(doc.get(), &cs), 0u);
        EXPECT_EQ(cs, c.cs);
    }
}

TEST(XmlBuild, SetTextReplacesTextOrPutsTextFirst)
{
    Doc doc;
    ASSERT_EQ(Load("<r><t>old</t><e/><n><x/></n><c><!-- c --></c></r>", doc), 0u);
    void *r = Child(doc.get(), "r");
    // The four elements begin with a text, nothing, a child element and a comment. In t the text
    // is replaced; in the others the new text goes in front, where Text() finds it as the first
    // child.
    for (const char *name : {"t", "e", "n", "c"}) {
        void *e = Child(r, name);
        ASSERT_EQ(KoXmlSetText(e, "new"), 0u);
        EXPECT_EQ(Text(e), "new") << name;
    }
    // The child element of n and the comment of c are kept as they were.
    EXPECT_NE(Child(Child(r, "n"), "x"), nullptr);
    EXPECT_EQ(Printed(doc.get()), "<r>\n"
                                  "    <t>new</t>\n"
                                  "    <e>new</e>\n"
                                  "    <n>new<x/></n>\n"
                                  "    <c>new<!-- c --></c>\n"
                                  "</r>\n");
}

} // namespace
