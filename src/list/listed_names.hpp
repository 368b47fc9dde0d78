// The names of a listing, held until all of them are known so that they can
// be shown in order.  A directory may hold any number of records, so the
// names live in memory mapped from the kernel for them, which grows as the
// listing goes on: the list command has no allocator of its own.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>
#include <sys/mman.h>

#include "common/limits.hpp"

// One name that the listing gave, with the type it gave it (a DT_ constant,
// DT_UNKNOWN where none is known).  Only session IDs are held, so the name
// always fits.
struct listed_name {
	unsigned char type;
	unsigned char length;
	char id[max_session_id_length];
};

inline std::string_view id_of(const listed_name &name)
{
	return {name.id, name.length};
}

// Whether `a` is listed before `b`: by session ID, byte by byte, a shorter ID
// before a longer one that it begins.
inline bool listed_before(const listed_name &a, const listed_name &b)
{
	return id_of(a) < id_of(b);
}

// The one owner of the memory that holds the names: it unmaps it when it
// goes out of scope.  Not copied, not moved.
class listed_names {
      public:
	listed_names() = default;
	listed_names(const listed_names &) = delete;
	listed_names &operator=(const listed_names &) = delete;
	~listed_names()
	{
		if (names_ != nullptr)
			(void)::munmap(names_, room_ * sizeof(listed_name));
	}

	// Holds one more name, `id` (a session ID) of type `type`.  Yields false
	// when no memory could be had for it.
	bool add(std::string_view id, unsigned char type)
	{
		if (id.size() > max_session_id_length || (count_ == room_ && !grow()))
			return false;
		listed_name &name = names_[count_++];
		name.type = type;
		name.length = static_cast<unsigned char>(id.size());
		std::memcpy(name.id, id.data(), id.size());
		return true;
	}

	listed_name *begin()
	{
		return names_;
	}

	listed_name *end()
	{
		return names_ + count_;
	}

      private:
	// Room for this many names at first, in one mapping, which a small
	// directory's names fit; the room doubles after.
	static constexpr std::size_t first_room = 1024;

	bool grow()
	{
		const std::size_t room = room_ == 0 ? first_room : 2 * room_;
		if (room > static_cast<std::size_t>(-1) / sizeof(listed_name))
			return false;
		const std::size_t bytes = room * sizeof(listed_name);
		void *memory = MAP_FAILED;
		if (names_ == nullptr)
			memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
			                MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		else
			memory =
			    ::mremap(names_, room_ * sizeof(listed_name), bytes, MREMAP_MAYMOVE);
		if (memory == MAP_FAILED)
			return false;
		names_ = static_cast<listed_name *>(memory);
		room_ = room;
		return true;
	}

	listed_name *names_ = nullptr;
	std::size_t count_ = 0;
	std::size_t room_ = 0;
};
