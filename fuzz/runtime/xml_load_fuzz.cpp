// Loads outside text as an XML document and walks everything the reading
// calls reach; a document that loads must also print and load again.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "ko/xml.h"

namespace {

// A broken expectation names its line and ends the run.
#define Check(ok)                                                                                  \
    do {                                                                                           \
        if (!(ok)) {                                                                               \
            fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #ok);                       \
            abort();                                                                               \
        }                                                                                          \
    } while (0)

// Visits the tree below node depth first. Names, texts and attributes are read from the children
// only, so the document handle passed at the top is asked for nothing but its children.
void Walk(void *node, u32 depth)
{
    // The document is depth 0, so an element nested 1000 deep ends the run instead of letting the
    // recursion use up the stack.
    Check(depth < 1000);
    u32 count = 0;
    Check(KoXmlGetChildren(node, nullptr, &count) == 0);
    std::vector<void *> children(count);
    if (count) {
        // One slot short must be refused. With a single child this passes 0 with a real buffer,
        // which must not be taken for a size query.
        u32 small = count - 1;
        Check(KoXmlGetChildren(node, children.data(), &small) == KO_R_BUFFER_TOO_SMALL);
        Check(KoXmlGetChildren(node, children.data(), &count) == 0);
        Check(count == children.size());
    }
    for (void *child : children) {
        const char *name = nullptr;
        Check(KoXmlGetClassName(child, &name) == 0 && name);
        void *first = nullptr;
        // Siblings may share a name, so the lookup may return another child than this one; only a
        // non-null result is required.
        Check(KoXmlGetSingleChild(node, name, &first) == 0 && first);
        const char *text = nullptr;
        // Success with a null text is accepted.
        Check(KoXmlGetText(child, &text) == 0);
        if (text)
            (void)strlen(text);
        u32 n = 0;
        Check(KoXmlGetAttributes(child, nullptr, &n) == 0);
        std::vector<BlkXmlAttributeTag> items(n);
        if (n) {
            Check(KoXmlGetAttributes(child, items.data(), &n) == 0);
            for (const BlkXmlAttributeTag &a : items) {
                const char *value = nullptr;
                Check(KoXmlGetAttribute(child, a.pszName, &value) == 0 && value);
            }
        }
        Walk(child, depth + 1);
    }
}

void Exercise(const uint8_t *data, size_t size)
{
    void *doc = nullptr;
    if (KoXmlLoadFromMemory(reinterpret_cast<const char *>(data), static_cast<u32>(size), &doc) !=
        0) {
        // This path frees nothing, so a refused load must not leave a document behind.
        Check(doc == nullptr);
        return;
    }
    EnCharSet cs = 0;
    (void)KoXmlGetEncoding(doc, &cs);
    Walk(doc, 0);

    u32 size1 = 0;
    // The size reported here includes the closing NUL, as the check on the last byte confirms.
    Check(KoXmlWriteToMemory(doc, nullptr, &size1) == 0 && size1 > 0);
    std::vector<char> printed(size1);
    Check(KoXmlWriteToMemory(doc, printed.data(), &size1) == 0);
    Check(printed[size1 - 1] == '\0');

    void *again = nullptr;
    // Length 0 makes the loader read up to the NUL that printing put at the end.
    Check(KoXmlLoadFromMemory(printed.data(), 0, &again) == 0);
    KoXmlFree(again);

    // The building half on a parsed document.
    void *root = nullptr;
    // A missing "a" is still success, with root left null, so the edits run only on documents that
    // have such an element.
    Check(KoXmlGetSingleChild(doc, "a", &root) == 0);
    if (root) {
        Check(KoXmlSetText(root, "t") == 0);
        Check(KoXmlSetAttribute(root, "k", "v") == 0);
        Check(KoXmlAddChild(root, "b", "x", nullptr) == 0);
        const char *text = nullptr;
        // Read after the child was added: "b" and its text "x" must not change the parent's own
        // text.
        Check(KoXmlGetText(root, &text) == 0 && text && strcmp(text, "t") == 0);
    }
    Check(KoXmlFree(doc) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The upper bound keeps the cast to u32 in Exercise from cutting the size.
    if (size == 0 || size > 0xFFFFFFFFu)
        return 0; // a length of 0 means "up to the NUL", which this buffer lacks
    // The setting belongs to no document, so it is set before each load and does not carry over
    // from the previous input.
    KoXmlSetCondenseWhiteSpace(1);
    Exercise(data, size);
    KoXmlSetCondenseWhiteSpace(0);
    Exercise(data, size);
    return 0;
}
