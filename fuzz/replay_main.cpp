// Replays inputs through a fuzz target's entry point without libFuzzer, so
// that the seed corpora run with every normal build.  Each argument is a file
// or a directory of files.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace {

void replay(const std::filesystem::path &file, int &count)
{
	std::ifstream in(file, std::ios::binary);
	const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
	                              std::istreambuf_iterator<char>());
	// An exactly sized copy, so that a read past the input is caught where a
	// sanitizer is on.  It is never a null pointer, not even for an empty
	// input, as with libFuzzer itself: an empty vector's data() may be one.
	const std::unique_ptr<std::uint8_t[]> input(new std::uint8_t[bytes.size()]);
	std::copy(bytes.begin(), bytes.end(), input.get());
	LLVMFuzzerTestOneInput(input.get(), bytes.size());
	++count;
}

} // namespace

int main(int argc, char **argv)
{
	int count = 0;
	for (int i = 1; i < argc; ++i) {
		const std::filesystem::path path(argv[i]);
		if (std::filesystem::is_directory(path)) {
			for (const auto &entry : std::filesystem::directory_iterator(path))
				if (entry.is_regular_file())
					replay(entry.path(), count);
		} else {
			replay(path, count);
		}
	}
	std::printf("replayed %d inputs\n", count);
	return count > 0 ? 0 : 1;
}
