// The files of a pack paired with the base's records by the split's names. With --name (and -C
// and a range, as the split takes them) each record of the base in the range has the name its
// split gives it: the file of that name takes the record's place where it is there, and the record
// is copied as it stands where it is not. No list of files is given, so no shell's order and no
// command line's length come into it. With FILE... the files take the records' places in the
// order given; when their names are the split's and say other records, the user is told.
#pragma once

#include <string>
#include <vector>

#include "driver/options.hpp"
#include "platform/platform.hpp"

namespace druvisk {

// The names looked for, one for each record of the base in the range, and which are there.
struct MirrorFiles {
  std::vector<char*> names;  // for the base's records first, first + 1, ... in that order
  std::vector<char> found;   // whether anything has each name
  int first = 0;             // the base's record the first name is for, counted from 0
  std::string text;          // the names, each ended by a zero
};

// Walks the base (its records by their lengths, as the split steps over them) through the range,
// and names each record's file with the template, inside -C's folder. options.files then holds
// every name, found or not. False, told on standard error, when the template or the range is
// refused; a warning when no file is there at all.
bool find_mirror_files(Options& options, const Archive& base, MirrorFiles& files);

// Whether the file for the base's record first + k is there: always for FILE...
bool mirror_file_found(const MirrorFiles& files, const Options& options, int k);

// FILE... with a base, the files named as the split names the records of one prefix: when a
// file's number is not that of the record it replaces (first + its place in the list), one
// warning says so, with the --name command that pairs each file with the record of its number.
void warn_of_pairing(const Options& options, int first);

}  // namespace druvisk
