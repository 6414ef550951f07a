// Attaching the device image: the System V shared-memory segment that the
// controller creates and whose identifier it writes to
// /var/tmp/shared_id/id_no (one 4-byte int in host byte order).
#pragma once

#include <optional>
#include <string>

namespace common {

// The path of the id file (host_path("/var/tmp/shared_id/id_no")).
std::string shm_id_file_path();

// Reads the identifier from the id file, refusing a symlink, anything but
// a regular file, and a file or directory not owned by root or the
// effective user (common/files.h open_local). On failure returns nullopt and sets
// *error to a short description, and *unopened to whether the file could
// not even be opened (else it was short or unreadable).
std::optional<int> read_shm_id_file(std::string* error = nullptr, bool* unopened = nullptr);

// Attaches the segment read-write. Refuses (nullptr, *error set) a segment
// that IPC_STAT reports smaller than the device image or owned by another
// user than root or the effective user.
void* attach_image(int shmid, std::string* error = nullptr);

// Attaches the segment read-only (SHM_RDONLY), with the same size check:
// for a reader that must never write the image.
const void* attach_image_readonly(int shmid, std::string* error = nullptr);

// Detaches an attachment made by attach_image (nullptr is ignored).
void detach_image(const void* addr);

// Creates a private segment (mode 0600) of the device image's size, zero
// filled. Returns its identifier, or -1 with *error set.
int create_image_segment(std::string* error = nullptr);

// Writes the identifier to the id file (creating /var/tmp/shared_id/ with
// mode 0755; the file, mode 0644, is replaced atomically). A directory of
// another owner, writable by others or a symlink is refused (*error tells
// why).
bool write_shm_id_file(int shmid, std::string* error = nullptr);

// Marks the segment for removal (IPC_RMID).
void remove_segment(int shmid);

}  // namespace common
