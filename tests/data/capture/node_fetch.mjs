// Posts FormData bodies with Node's built-in fetch, whose encoder (undici)
// nobody here wrote.  Usage: node node_fetch.mjs BASE_URL INPUTS_DIR
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

const [base, inputs] = process.argv.slice(2);
const data = readFileSync(join(inputs, 'data.bin'));

async function post(name, form) {
  const response = await fetch(base + '/capture/' + name, { method: 'POST', body: form });
  if (response.status !== 200) throw new Error(name + ': ' + response.status);
  await response.text();
}

const fields = new FormData();
fields.append('name', 'Ada');
fields.append('multiline', 'one\ntwo\r\nthree\rfour');
fields.append('utf8', 'Zürich ☃');
fields.append('empty', '');
fields.append('data', new Blob([data], { type: 'application/octet-stream' }), 'data.bin');
fields.append('text', new Blob([readFileSync(join(inputs, 'notes.txt'))], { type: 'text/plain' }), 'notes.txt');
fields.append('anonymous', new Blob(['no name given\n']));
fields.append('nothing', new Blob([]), 'empty.txt');
await post('node-formdata', fields);

const names = new FormData();
names.append('f', new Blob(['special\n'], { type: 'text/plain' }), 'my "quoted" file ümlaut ☃.txt');
names.append('g', new Blob(['report\n'], { type: 'application/pdf' }), 'report;v2.pdf');
names.append('line"name', 'a field whose name has a quote');
await post('node-filenames', names);
console.log('node', process.version);
