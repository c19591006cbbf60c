'use strict';
// The video receiver's transform: passes every frame on unchanged and, when the page asks,
// has the browser request a keyframe from the sender (PLI).
onrtctransform = ({ transformer }) => {
  transformer.readable.pipeTo(transformer.writable);
  onmessage = () => {
    transformer.sendKeyFrameRequest().then(
      () => postMessage({ ok: true }),
      (err) => postMessage({ ok: false, error: `${err.name}: ${err.message}` }),
    );
  };
  postMessage({ ready: true });
};
