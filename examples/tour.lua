-- A tour of what a Lua script can do under luahost. `npm start` runs it as
--   luahost-run --allow-javascript --vroot build/tour-root --mount examples/assets.img /assets examples/tour.lua
-- with build/tour-root an empty scratch folder: the script's whole disk.

-- Output on the three IPC channels: an application's main process receives
-- each call as one message; luahost-run prints them as they arrive.
_luastdout("Hello from " .. _VERSION .. ", running under luahost")
_luastdout("Line breaks:\nsecond line\nthird line")
_luastdout("Non-ASCII text: größer, ½ €, 日本語, ✓")
_luastdout("several", "arguments", 42, true, nil)
_luastderr("this line went to the stderr channel")
_luastdwarn("and this one to the warning channel")

-- JavaScript evaluated in the host's context: a text result and a status.
local platform = _luajs("process.platform + ' ' + process.arch")
_luastdout("JavaScript says the host is " .. platform)
local sum, status = _luajs("String([1, 2, 3, 4].reduce((a, b) => a + b))")
_luastdout("JavaScript computed 1+2+3+4 = " .. sum .. " (status " .. status .. ")")
local _, failed, message = _luajs("throw new Error('boom')")
_luastdout("A JavaScript error comes back as a value: status " .. failed .. ", message " .. message)

-- The reference runtime's `system` table: what `npm start` asked for with
-- --vroot and --mount, and a score that lives as long as the loaded library.
_luastdout("Virtual root: " .. tostring(system.vroot()))
for _, mount in ipairs(system.mounts()) do
  _luastdout("Mounted " .. mount.image .. " at " .. mount.point)
end

-- Files and modules from the mounted image: read-only, found through the
-- virtual namespace like any other path.
local welcome = assert(io.open("/assets/welcome.txt"))
_luastdout(welcome:read("*l"))
welcome:close()
package.path = "/assets/lib/?.lua"
local greeting = require("greeting")
_luastdout("A module from the image says " .. greeting.text)
_luastdout("Writing into the image: " .. select(2, io.open("/assets/new.txt", "w")))

-- Everything else on disk is the scratch folder given as the virtual root:
-- "/" is that folder, and a file written there reads back as usual.
local notes = assert(io.open("/notes.txt", "w"))
notes:write("written by the tour\n")
notes:close()
for line in io.lines("notes.txt") do _luastdout("Read back from the virtual root: " .. line) end

-- The virtual root confines the script: no processes, no path outside it.
_luastdout("os.execute: " .. select(2, pcall(os.execute, "echo hi")))
_luastdout("A path above the root: " .. tostring(select(2, io.open("../../etc/passwd"))))

system.addscore(40)
_luastdout("Score after adding 40 and 2: " .. system.addscore(2))

-- The last value is returned to JavaScript: a nested table becomes nested
-- objects, strings become ArrayBuffers (luahost-run prints them as text).
return {
  greeting = greeting.text,
  answer = system.score(),
  truncated = 2.9,
  list = { "a", "b", "c" },
  nested = { deeper = { deepest = true } },
}
