// Runs a fuzz target once over each input file (or every file below each
// directory) given on the command line: the corpus replay of the test build.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

// Expands every path argument into one flat list of files, then reads each file whole and hands it
// to the target linked into this program. The targets signal a broken rule by aborting, which ends
// the replay at that input, so the closing count is printed only when every input got through.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
// Weak, so a target without an initialiser still links; the address is then null, which main tests
// before calling.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace {

void Collect(const std::string &path, std::vector<std::string> &files)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return;
    if (S_ISREG(st.st_mode)) {
        files.push_back(path);
        return;
    }
    if (!S_ISDIR(st.st_mode))
        return;
    DIR *d = opendir(path.c_str());
    if (!d)
        return;
    std::vector<std::string> names;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..")
            names.push_back(n);
    }
    // Closed before the recursion below, so only one directory is open at a time however deep the
    // tree goes.
    closedir(d);
    // readdir promises no order; sorting makes each replay visit the files in the same sequence.
    std::sort(names.begin(), names.end());
    for (const std::string &n : names)
        Collect(path + "/" + n, files);
}

bool ReadAll(const std::string &path, std::vector<uint8_t> &out)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    out.clear();
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.insert(out.end(), buf, buf + n);
    // fread returns 0 both at the end and on an error; only ferror tells a complete file from one
    // cut short.
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i)
        Collect(argv[i], files);
    // Collect skips paths it cannot stat without a word, so a wrong path alone would otherwise
    // count as a successful run.
    if (files.empty()) {
        fprintf(stderr, "no inputs to replay\n");
        return 1;
    }
    std::vector<uint8_t> data;
    for (const std::string &f : files) {
        if (!ReadAll(f, data)) {
            fprintf(stderr, "cannot read %s\n", f.c_str());
            return 1;
        }
        // A copy of exactly the input's size, so reads past it are caught.
        uint8_t *copy = new uint8_t[data.size() ? data.size() : 1];
        std::copy(data.begin(), data.end(), copy);
        LLVMFuzzerTestOneInput(copy, data.size());
        delete[] copy;
    }
    printf("replayed %zu inputs\n", files.size());
    return 0;
}
