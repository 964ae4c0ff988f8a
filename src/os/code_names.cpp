#include "os/code_names.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>

#include "os/files.h"

namespace tovak::os {
namespace {

// Where an address was loaded from: the object's file and its load bias.
struct Loaded {
  std::string file;    // what to read the symbols from
  std::string object;  // what to call it
  std::uintptr_t bias = 0;
};

std::string ProgramPath() {
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : "";
}

struct Search {
  std::uintptr_t address;
  std::optional<Loaded> found;
};

int FindObject(dl_phdr_info* info, size_t, void* data) {
  auto* search = static_cast<Search*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    if (ph.p_type != PT_LOAD || search->address < start || search->address >= start + ph.p_memsz) continue;
    const char* name = info->dlpi_name != nullptr ? info->dlpi_name : "";
    // The program itself has no name here (it comes first); its file is /proc/self/exe.
    if (*name == '\0') {
      search->found = Loaded{"/proc/self/exe", ProgramPath(), info->dlpi_addr};
    } else {
      search->found = Loaded{name, name, info->dlpi_addr};
    }
    return 1;
  }
  return 0;
}

bool ReadAt(int fd, void* buffer, size_t size, std::uint64_t offset) {
  return ::pread(fd, buffer, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
}

// The NUL-terminated text at offset.
std::string TextAt(int fd, std::uint64_t offset) {
  std::string text;
  char chunk[256];
  for (;;) {
    ssize_t n = ::pread(fd, chunk, sizeof chunk, static_cast<off_t>(offset + text.size()));
    if (n <= 0) return text;
    for (ssize_t i = 0; i < n; ++i) {
      if (chunk[i] == '\0') return text;
      text += chunk[i];
    }
  }
}

// The best function symbol for each address of one object.
struct Best {
  std::uint64_t value = 0;
  std::uint32_t name = 0;
  bool found = false;
};

// Names the addresses (offsets into the object, bias removed) from the
// object's symbol table; unnamed where there is none or nothing covers them.
void NameFromFile(int fd, const std::vector<std::uint64_t>& offsets,
                  std::vector<std::string>& names, std::vector<std::uint64_t>& starts) {
  ElfW(Ehdr) header{};
  if (!ReadAt(fd, &header, sizeof header, 0) || std::string_view(reinterpret_cast<char*>(header.e_ident), 4) != ELFMAG ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(ElfW(Shdr))) {
    return;
  }
  std::vector<ElfW(Shdr)> sections(header.e_shnum);
  if (sections.empty() || !ReadAt(fd, sections.data(), sections.size() * sizeof(ElfW(Shdr)), header.e_shoff)) return;
  const ElfW(Shdr)* table = nullptr;
  for (const auto& section : sections) {
    if (section.sh_type == SHT_SYMTAB || (section.sh_type == SHT_DYNSYM && table == nullptr)) table = &section;
  }
  if (table == nullptr || table->sh_link >= sections.size() || table->sh_entsize != sizeof(ElfW(Sym))) return;
  const ElfW(Shdr)& strings = sections[table->sh_link];

  // One pass over the table, a chunk at a time: the closest function at or
  // below each address that also covers it (or has no size).
  std::vector<Best> best(offsets.size());
  std::vector<ElfW(Sym)> chunk(4096);
  const std::uint64_t count = table->sh_size / sizeof(ElfW(Sym));
  for (std::uint64_t first = 0; first < count; first += chunk.size()) {
    size_t n = static_cast<size_t>(std::min<std::uint64_t>(chunk.size(), count - first));
    if (!ReadAt(fd, chunk.data(), n * sizeof(ElfW(Sym)), table->sh_offset + first * sizeof(ElfW(Sym)))) return;
    for (size_t k = 0; k < n; ++k) {
      const ElfW(Sym)& sym = chunk[k];
      int type = ELF64_ST_TYPE(sym.st_info);
      if ((type != STT_FUNC && type != STT_GNU_IFUNC) || sym.st_shndx == SHN_UNDEF || sym.st_value == 0) continue;
      for (size_t i = 0; i < offsets.size(); ++i) {
        std::uint64_t at = offsets[i];
        if (at < sym.st_value || (sym.st_size != 0 && at >= sym.st_value + sym.st_size)) continue;
        if (best[i].found && best[i].value >= sym.st_value) continue;
        best[i] = Best{sym.st_value, sym.st_name, true};
      }
    }
  }
  for (size_t i = 0; i < offsets.size(); ++i) {
    if (!best[i].found || best[i].name >= strings.sh_size) continue;
    names[i] = TextAt(fd, strings.sh_offset + best[i].name);
    starts[i] = best[i].value;
  }
}

}  // namespace

std::vector<CodeName> NameCode(const std::vector<const void*>& addresses) {
  std::vector<CodeName> out(addresses.size());
  // Addresses grouped by the object they are in, so that each file is read once.
  std::map<std::string, std::pair<Loaded, std::vector<size_t>>> by_file;
  for (size_t i = 0; i < addresses.size(); ++i) {
    Search search{reinterpret_cast<std::uintptr_t>(addresses[i]), std::nullopt};
    ::dl_iterate_phdr(&FindObject, &search);
    if (!search.found) continue;
    out[i].object = search.found->object;
    auto& [loaded, indexes] = by_file[search.found->file];
    loaded = *search.found;
    indexes.push_back(i);
  }
  for (const auto& [file, group] : by_file) {
    const auto& [loaded, indexes] = group;
    std::vector<std::uint64_t> offsets;
    for (size_t i : indexes) offsets.push_back(reinterpret_cast<std::uintptr_t>(addresses[i]) - loaded.bias);
    std::vector<std::string> names(offsets.size());
    std::vector<std::uint64_t> starts(offsets.size());
    Descriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.fd >= 0) NameFromFile(fd.fd, offsets, names, starts);
    for (size_t k = 0; k < indexes.size(); ++k) {
      if (names[k].empty()) continue;
      out[indexes[k]].symbol = std::move(names[k]);
      out[indexes[k]].symbol_address = loaded.bias + starts[k];
    }
  }
  return out;
}

}  // namespace tovak::os
