// The two executors of the record pipeline. Inline: each record is carried out in its turn on the
// walk's thread (-j 1, -c, a record whose folders are made in its turn, the records after one
// that ran short of room). On threads (-j N): the writing threads make each record's output and
// write it (a long record in pieces, each at its place) while the walk reads the records ahead;
// a record short of room while later ones were being written is done again inline, as a run on
// one thread would have done it, and so is every record after it.
#pragma once

#include <memory>

#include "driver/walk.hpp"

namespace druvisk {

// Opens the archive again for each writing thread, before the walk enters the outputs' folder;
// none when one of them is not the very file the walk reads.
void open_readers(Split& split, int jobs);

// Writes a planned record's samples into the sink of its output, and keeps in carried what came
// of it. The archive is positioned here; the job's plan and report are only read.
void write_samples(const RecordJob& job, Carried& carried, std::FILE* archive, SampleSink& sink,
                   RecordBuffers& buffers);

// Whether nothing failed while the samples were written.
bool written_whole(const Carried& carried);

// Carries the records out on the walk's thread, into files or onto standard output.
std::unique_ptr<Executor> inline_executor(Split& split);

// Carries the records out on the split's writing threads (one for each reader).
std::unique_ptr<Executor> threaded_executor(Split& split);

}  // namespace druvisk
