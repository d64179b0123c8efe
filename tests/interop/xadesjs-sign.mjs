// xadesjs-sign.mjs DOC: the XAdES-BES signatures of another implementation (the npm package
// xadesjs 2.6.8, with @xmldom/xmldom and xpath) that tests/data/ades/xades/peer/ holds. Run once
// in a folder where those packages are installed, beside pki/ (a CA, ca.pem, and two signers,
// rsa.pem/rsa.p8 and ec.pem/ec.p8 on P-256, made with openssl), over tests/data/ades/xades/
// plain.xml; the outputs were checked with `xmlsec1 --verify --trusted-pem ca.pem` before they
// were committed. The tests never run it: they read the committed files.
import * as xadesjs from 'xadesjs';
import * as xmldom from '@xmldom/xmldom';
import xpath from 'xpath';
import fs from 'node:fs';

xadesjs.setNodeDependencies({
  XMLSerializer: xmldom.XMLSerializer,
  DOMParser: xmldom.DOMParser,
  DOMImplementation: xmldom.DOMImplementation,
  xpath,
});
xadesjs.Application.setEngine('NodeJS', globalThis.crypto);

function pemBody(path) {
  return fs.readFileSync(path, 'utf8').replace(/-----[^-]+-----/g, '').replace(/\s+/g, '');
}

async function sign(kind, algorithm, importAlg, transforms, out, doc) {
  const pkcs8 = Buffer.from(pemBody(`pki/${kind}.p8`), 'base64');
  const key = await crypto.subtle.importKey('pkcs8', pkcs8, importAlg, false, ['sign']);
  const cert = pemBody(`pki/${kind}.pem`);
  const xml = xadesjs.Parse(doc);
  const signed = new xadesjs.SignedXml();
  await signed.Sign(algorithm, key, xml, {
    x509: [cert],
    signingCertificate: cert,
    signingTime: { value: new Date() },
    references: [{ hash: 'SHA-256', transforms }],
    signerRole: { claimed: ['Peer'] },
  });
  xml.documentElement.appendChild(signed.XmlSignature.GetXml());
  fs.writeFileSync(out, new xmldom.XMLSerializer().serializeToString(xml));
}

const doc = fs.readFileSync(process.argv[2], 'utf8');
await sign('rsa', { name: 'RSASSA-PKCS1-v1_5' }, { name: 'RSASSA-PKCS1-v1_5', hash: 'SHA-256' },
           ['enveloped', 'c14n'], 'xadesjs-rsa.xml', doc);
await sign('ec', { name: 'ECDSA', hash: 'SHA-256' }, { name: 'ECDSA', namedCurve: 'P-256' },
           ['enveloped', 'exc-c14n'], 'xadesjs-ec.xml', doc);
