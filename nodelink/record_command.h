// Persisting fields of the image through the record command
// /nolt/shmem_save (argument vector, no shell), or through g.record_hook
// when it is set.
#pragma once

namespace nl {

// Both return 0 when the command ran and succeeded; a failure is logged.
int save_field(int section, int unit, int index, const char* field);
int save_args(const char* const* args, int n);

}  // namespace nl
