// Reads a JSON array of URL texts on stdin and prints, for each, Node's reading of it:
// {"href": …, "hostname": …}, or {"error": true} when `new URL` refuses it.
import {readFileSync} from 'node:fs'

const urls = JSON.parse(readFileSync(0, 'utf8'))
const results = urls.map((text) => {
  try {
    const url = new URL(text)
    return {href: url.href, hostname: url.hostname}
  } catch {
    return {error: true}
  }
})
process.stdout.write(JSON.stringify(results))
