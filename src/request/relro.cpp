// Linked into every program built against musl: makes the program's RELRO
// range read-only before main() runs.
//
// The linker gathers the data that holds relocated pointers (the GOT,
// .init_array, .fini_array, .data.rel.ro) into the range that the GNU_RELRO
// program header names, to be made read-only once relocations are done.  A
// dynamic loader does that, and so does glibc's static start code; musl's
// static start code (rcrt1.o, crt1.o) relocates a static-pie program but
// leaves the range writable.  This constructor runs after the relocations
// and before main(), and does what a loader would: it makes the whole pages
// of the range read-only (the range's last partial page, if the linker left
// one, stays writable, as under a loader).  It reads the program headers
// through the header the linker names __ehdr_start, and the page size from
// the auxiliary vector, and makes one system call: docs/building.md, under
// Hardening, gives what that was measured to cost a request.
//
// A program whose protection cannot be set up does not run, as a dynamic
// loader refuses to start a program it cannot protect: it ends with status
// 1 before any output.
#include <cstddef>
#include <cstdint>
#include <link.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>

// The linker's name for the program's own ELF header, where it was loaded.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" const ElfW(Ehdr) __ehdr_start;

namespace {

__attribute__((constructor)) void protect_relro()
{
	const std::size_t page_size = getauxval(AT_PAGESZ);
	if (page_size == 0)
		_exit(1);
	const auto *base = reinterpret_cast<const unsigned char *>(&__ehdr_start);
	const auto *segments = reinterpret_cast<const ElfW(Phdr) *>(base + __ehdr_start.e_phoff);
	// Addresses in the headers count from the segment that holds the header.
	const ElfW(Phdr) *first = nullptr;
	const ElfW(Phdr) *relro = nullptr;
	for (ElfW(Half) i = 0; i < __ehdr_start.e_phnum; ++i) {
		if (segments[i].p_type == PT_LOAD && segments[i].p_offset == 0)
			first = &segments[i];
		else if (segments[i].p_type == PT_GNU_RELRO)
			relro = &segments[i];
	}
	if (first == nullptr || relro == nullptr)
		return;
	const unsigned char *range = base + (relro->p_vaddr - first->p_vaddr);
	const std::size_t lead = reinterpret_cast<std::uintptr_t>(range) & (page_size - 1);
	const std::size_t whole_pages = (lead + relro->p_memsz) & ~(page_size - 1);
	if (whole_pages > 0 &&
	    mprotect(const_cast<unsigned char *>(range - lead), whole_pages, PROT_READ) != 0)
		_exit(1);
}

} // namespace
