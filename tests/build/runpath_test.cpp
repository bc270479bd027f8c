// Every binary of the build tree must find its libraries only through $ORIGIN-based (or absolute)
// RUNPATH entries: an empty or relative entry is resolved against the working directory, so a
// library planted where the program is started would be loaded into it.
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <gtest/gtest.h>

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Both structs use the same member names for the types of elf.h, so searchPaths is written once
// and instantiated for either field width.
struct Elf32 {
    using Ehdr = Elf32_Ehdr;
    using Shdr = Elf32_Shdr;
    using Dyn = Elf32_Dyn;
};
struct Elf64 {
    using Ehdr = Elf64_Ehdr;
    using Shdr = Elf64_Shdr;
    using Dyn = Elf64_Dyn;
};

// Reads count objects of raw bytes, so T must be a plain structure or number. A short read returns
// false and leaves the stream failed, which makes later reads fail too; callers give up at the
// first failure.
template<typename T>
bool readAt(std::ifstream &in, std::uint64_t offset, T *out, std::size_t count = 1)
{
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char *>(out), static_cast<std::streamsize>(sizeof(T) * count));
    return bool(in);
}

// Keeps empty parts, because an empty entry is one of the things being looked for. A list without
// a colon gives one part, and a trailing colon adds an empty one at the end.
std::vector<std::string> splitPath(const std::string &list)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t colon = list.find(':', start);
        out.push_back(list.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos)
            return out;
        start = colon + 1;
    }
}

// The DT_RPATH and DT_RUNPATH entries of the dynamic section, found through the section headers.
template<typename E>
std::optional<std::vector<std::string>> searchPaths(std::ifstream &in)
{
    typename E::Ehdr header{};
    // The entry size must equal the structure's, or the array read below would be out of step with
    // the file. A file without section headers gives no result and is passed over like one that is
    // not ELF.
    if (!readAt(in, 0, &header) || header.e_shentsize != sizeof(typename E::Shdr) || header.e_shnum == 0)
        return std::nullopt;
    std::vector<typename E::Shdr> sections(header.e_shnum);
    if (!readAt(in, header.e_shoff, sections.data(), sections.size()))
        return std::nullopt;
    std::vector<std::string> out;
    for (const auto &section : sections) {
        // In a dynamic section sh_link is the index of its string table, so it is checked before
        // it is used as an index.
        if (section.sh_type != SHT_DYNAMIC || section.sh_link >= sections.size())
            continue;
        std::vector<typename E::Dyn> entries(section.sh_size / sizeof(typename E::Dyn));
        const auto &strings = sections[section.sh_link];
        std::string table(strings.sh_size, '\0');
        if (!readAt(in, section.sh_offset, entries.data(), entries.size())
            || !readAt(in, strings.sh_offset, table.data(), table.size()))
            return std::nullopt;
        for (const auto &entry : entries) {
            // The loader knows both tags, the older DT_RPATH and DT_RUNPATH, so entries of either
            // kind are collected into one list.
            if (entry.d_tag != DT_RPATH && entry.d_tag != DT_RUNPATH)
                continue;
            // The value is an offset into the string table. An offset past the end gives up on the
            // file, and this keeps the pointer arithmetic below inside the buffer.
            if (entry.d_un.d_val >= table.size())
                return std::nullopt;
            // Construction from a C string stops at the first null byte, which cuts one string out
            // of the table. The terminator of std::string ends it even if the table lacks one.
            for (auto &path : splitPath(std::string(table.c_str() + entry.d_un.d_val)))
                out.push_back(std::move(path));
        }
    }
    // An empty list means that the file was read and names no search path, which differs from
    // nullopt.
    return out;
}

// Nothing for a file that is not ELF; the search-path entries otherwise (possibly none).
std::optional<std::vector<std::string>> searchPathsOf(const QString &file)
{
    std::ifstream in(QFile::encodeName(file).constData(), std::ios::binary);
    unsigned char ident[EI_NIDENT] = {};
    // A file that cannot be opened or is shorter than the identification bytes fails the read and
    // is treated as not ELF.
    if (!readAt(in, 0, ident, EI_NIDENT) || std::memcmp(ident, ELFMAG, SELFMAG) != 0)
        return std::nullopt;
    // The class byte decides the width of the header fields, so it must be known before the header
    // is read again from offset 0.
    if (ident[EI_CLASS] == ELFCLASS64)
        return searchPaths<Elf64>(in);
    if (ident[EI_CLASS] == ELFCLASS32)
        return searchPaths<Elf32>(in);
    return std::nullopt;
}

// $ORIGIN-based and absolute entries are fixed places; anything else depends on the working directory.
bool safeEntry(const std::string &entry)
{
    for (const std::string_view origin : {std::string_view("$ORIGIN"), std::string_view("${ORIGIN}")}) {
        // The token must be followed by a slash or the end. "$ORIGINAL/lib" begins with $ORIGIN,
        // but the next character is A, so it is refused.
        if (entry.rfind(origin, 0) == 0)
            return entry.size() == origin.size() || entry[origin.size()] == '/';
    }
    // The empty test comes first because front() on an empty string is undefined.
    return !entry.empty() && entry.front() == '/';
}

// Brackets make empty entries visible in failure messages: "$ORIGIN" followed by an empty entry
// prints as [$ORIGIN]:[].
std::string joined(const std::vector<std::string> &entries)
{
    std::string out;
    for (const auto &entry : entries)
        out += (out.empty() ? "[" : ":[") + entry + "]";
    return out;
}

} // namespace

TEST(Runpath, EntriesThatDependOnTheWorkingDirectoryAreUnsafe)
{
    const std::vector<std::pair<std::string, bool>> cases = {
        {"$ORIGIN", true},         {"$ORIGIN/../lib/ostrel", true}, {"${ORIGIN}/lib", true},
        {"/usr/lib/ostrel", true}, {"", false},                     {".", false},
        {"lib", false},            {"../lib", false},               {"$ORIGINAL/lib", false},
        {"$LIB", false},
    };
    for (const auto &[entry, safe] : cases)
        EXPECT_EQ(safeEntry(entry), safe) << "[" << entry << "]";
    // Two trailing colons must give two empty entries; dropping them would hide what the walk over
    // the build tree looks for.
    EXPECT_EQ(splitPath("$ORIGIN::"), (std::vector<std::string>{"$ORIGIN", "", ""}));
}

TEST(Runpath, ThisBinaryCarriesTheFinalRunpath)
{
    const auto entries = searchPathsOf(QCoreApplication::applicationFilePath());
    ASSERT_TRUE(entries.has_value());
    // The comparison covers order as well as content, since the loader searches the entries from
    // left to right.
    EXPECT_EQ(*entries, (std::vector<std::string>{"$ORIGIN", "$ORIGIN/../lib/ostrel"})) << joined(*entries);
}

TEST(Runpath, NoBuiltBinaryHasAnEmptyOrRelativeEntry)
{
    const QDir build(QStringLiteral(OSTREL_BUILD_DIR));
    QStringList checked;
    for (const QString &folder : {QStringLiteral("bin"), QStringLiteral("bench")}) {
        // Symbolic links are skipped, so a library reached through several link names is read
        // once, under its real file.
        QDirIterator it(build.filePath(folder), QDir::Files | QDir::NoSymLinks, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString file = it.next();
            const auto entries = searchPathsOf(file);
            // Other files in these folders, such as scripts or data, give no result and are not
            // recorded as checked.
            if (!entries)
                continue;
            checked << QFileInfo(file).fileName();
            // A binary with no entries passes, because all_of holds for an empty range.
            EXPECT_TRUE(std::all_of(entries->begin(), entries->end(), safeEntry))
                << file.toStdString() << " has RUNPATH " << joined(*entries);
        }
    }
    // The libraries the program loads by name must be among those checked.
    EXPECT_TRUE(checked.contains(QStringLiteral("libostrel_e2e.so"))) << checked.join(QLatin1Char(' ')).toStdString();
    // Finding this test's own program in the list shows that the walk reached executables and did
    // not pass by finding nothing.
    EXPECT_TRUE(checked.contains(QFileInfo(QCoreApplication::applicationFilePath()).fileName()));
}
