// A second MQTT broker for the end-to-end tests: aedes, in memory, on one loopback port.
//   node aedes_broker.mjs PORT
// Unlike mosquitto it keeps no session for a client that subscribed to nothing, so a
// publisher that reconnects is always answered with session present 0. Prints one line
// when it listens and one per client event, for the test's failure report.
import { createServer } from 'node:net'
import { createRequire } from 'node:module'

// The package is installed beside this script, in node/ (tools/install-deps).
const require = createRequire(new URL('node/package.json', import.meta.url))
const aedes = require('aedes')()

const port = Number(process.argv[2])
if (!Number.isInteger(port) || port <= 0 || port > 65535) {
  console.error('usage: node aedes_broker.mjs PORT')
  process.exit(2)
}

aedes.on('client', (c) => console.log(`client connected: ${c.id}`))
aedes.on('clientDisconnect', (c) => console.log(`client disconnected: ${c.id}`))
aedes.on('clientError', (c, err) => console.log(`client error: ${c.id}: ${err.message}`))
aedes.on('connectionError', (c, err) => console.log(`connection error: ${err.message}`))

const server = createServer(aedes.handle)
server.on('error', (err) => {
  console.error(`listen on 127.0.0.1:${port} failed: ${err.message}`)
  process.exit(1)
})
server.listen(port, '127.0.0.1', () => console.log(`aedes listening on 127.0.0.1:${port}`))

function stop () {
  server.close()
  aedes.close(() => process.exit(0))
}
process.on('SIGTERM', stop)
process.on('SIGINT', stop)
