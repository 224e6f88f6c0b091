// The command-line tool under Node: before main, every folder at the top of the host's file
// system is mounted under the same name (emscripten's NODEFS), and the tool starts in the host's
// current folder, so that it reads and writes the user's files where they lie, by the names the
// user gives, relative or absolute. emscripten's own /dev and /proc stay.
Module['preRun'] = Module['preRun'] || [];
Module['preRun'].push(function mountHost() {
  var fs = require('fs');
  var own = {dev: true, proc: true, sys: true};
  fs.readdirSync('/').forEach(function(name) {
    var host = '/' + name;
    var stat;
    try {
      stat = fs.statSync(host);
    } catch (e) {
      return;
    }
    if (own[name] || !stat.isDirectory()) return;
    try {
      FS.mkdir(host);
    } catch (e) {
      // a folder emscripten made itself (/tmp, /home): the host's is mounted over it
    }
    FS.mount(NODEFS, {root: host}, host);
  });
  FS.chdir(process.cwd());
});

// Standard output and error as the host's own descriptors, byte for byte: emscripten's terminal
// device would end a last unfinished line with a newline and say it is a terminal whatever it is.
// A stream's bytes are held until the other stream writes, a good deal has gathered, or the run
// ends, so that the two interleave as the tool wrote them.
(function() {
  var fs = require('fs');
  var held = {1: [], 2: []};
  function flush(fd) {
    if (held[fd].length === 0) return;
    fs.writeSync(fd, Buffer.from(held[fd]));
    held[fd] = [];
  }
  function writer(fd, other) {
    return function(byte) {
      flush(other);
      held[fd].push(byte);
      if (held[fd].length >= 65536) flush(fd);
    };
  }
  Module['stdout'] = writer(1, 2);
  Module['stderr'] = writer(2, 1);
  process.on('exit', function() {
    flush(1);
    flush(2);
  });
})();
