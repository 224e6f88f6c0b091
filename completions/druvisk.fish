# fish completion for druvisk, installed as share/fish/vendor_completions.d/druvisk.fish.
#
# Options long and short, the values of --quality and -j, folders for -C, file names for --pack
# and --base and for the arguments (an archive may have any name); nothing for --name, whose
# template is the user's own.

# The numbers of threads offered for -j: 1 to the processors here, at most the tool's 64.
function __druvisk_jobs
    set -l most (getconf _NPROCESSORS_ONLN 2>/dev/null; or echo 8)
    test "$most" -ge 1 2>/dev/null; or set most 8
    test "$most" -le 64; or set most 64
    seq 1 $most
end

complete -c druvisk -s C -l directory -x -a '(__fish_complete_directories (commandline -ct))' -d 'write the outputs into DIR'
complete -c druvisk -s l -l list -d 'list the records; write nothing'
complete -c druvisk -l json -d 'with --list: one JSON document'
complete -c druvisk -s n -l no-clobber -d 'keep the files that exist'
complete -c druvisk -s q -l quiet -d 'no banner and no progress lines'
complete -c druvisk -s c -l stdout -d 'one record (#n:1) to standard output'
complete -c druvisk -l name -x -d 'name outputs by TEMPLATE'
complete -c druvisk -l flac -d 'write FLAC files instead of WAV'
complete -c druvisk -s j -l jobs -x -a '(__druvisk_jobs)' -d 'N threads write'
complete -c druvisk -l pack -r -F -d 'write the archive NEW from WAV and FLAC files'
complete -c druvisk -l base -r -F -d 'with --pack: the archive the files came out of'
complete -c druvisk -l adpcm -d 'with --pack: new records in ADPCM'
complete -c druvisk -l quality -x -a '0\tfastest 1\tdefault 2\twider 3\tbest' -d 'with --pack: the encoder\'s search'
complete -c druvisk -s h -l help -d 'show the help and end'
complete -c druvisk -s V -l version -d 'show the version and end'
