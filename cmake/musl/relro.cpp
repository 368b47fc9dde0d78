/*
 * Linked into every program built against musl: makes the program's RELRO
 * range read-only before main() runs.
 *
 * The linker gathers the data that holds relocated pointers (the GOT,
 * .init_array, .fini_array, .data.rel.ro) into the range that the
 * GNU_RELRO program header names, to be made read-only once relocations are
 * done.  A dynamic loader does that, and so does glibc's static start code;
 * musl's static start code (rcrt1.o, crt1.o) relocates a static-pie program
 * but leaves the range writable.  This constructor runs after the
 * relocations and before main(), and does what a loader would: it makes the
 * whole pages of the range read-only (the range's last partial page, if the
 * linker left one, stays writable, as under a loader).
 *
 * A program whose protection cannot be set up does not run, as a dynamic
 * loader refuses to start a program it cannot protect: it ends with status
 * 1 before any output.
 */
#include <cstddef>
#include <cstdint>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// dl_iterate_phdr's callback for the program itself (the first object, and
// in a static program the only one).  Sets *failed when mprotect fails.
int protect_relro_of(dl_phdr_info *info, std::size_t /*size*/, void *failed)
{
	const long page_size = sysconf(_SC_PAGESIZE);
	if (page_size <= 0) {
		*static_cast<bool *>(failed) = true;
		return 1;
	}
	const auto page_mask = ~(static_cast<std::uintptr_t>(page_size) - 1);
	for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
		const ElfW(Phdr) &segment = info->dlpi_phdr[i];
		if (segment.p_type != PT_GNU_RELRO) {
			continue;
		}
		const std::uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
		const std::uintptr_t start = begin & page_mask;
		const std::uintptr_t end = (begin + segment.p_memsz) & page_mask;
		if (end <= start) {
			continue;
		}
		// The program headers give addresses as numbers.
		void *pages = reinterpret_cast<void *>(start); // NOLINT(performance-no-int-to-ptr)
		if (mprotect(pages, end - start, PROT_READ) != 0) {
			*static_cast<bool *>(failed) = true;
		}
	}
	return 1; // The program's own headers are all there is to protect.
}

__attribute__((constructor)) void protect_relro()
{
	bool failed = false;
	dl_iterate_phdr(protect_relro_of, &failed);
	if (failed) {
		_exit(1);
	}
}

} // namespace
