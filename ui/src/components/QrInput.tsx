// Reads a QR code with the webcam: a frame every 200 ms through the decoder
// (loaded only when the camera opens), the first text wins, then the camera
// stops. A phone's own scanner never runs here (desktop build).

import { useEffect, useRef, useState } from "react";

export function cameraFailure(e: unknown): string {
  const name = (e as { name?: string } | null)?.name ?? "";
  if (name === "NotAllowedError" || name === "SecurityError" || name === "PermissionDeniedError")
    return "The camera was not allowed. Paste the link instead, or allow the camera and try again.";
  if (name === "NotFoundError" || name === "OverconstrainedError" || name === "DevicesNotFoundError")
    return "No camera was found. Paste the link instead.";
  if (name === "NotReadableError" || name === "TrackStartError") return "The camera is busy in another app. Close it there, or paste the link instead.";
  return "The camera could not start. Paste the link instead.";
}

export const NO_CAMERA_API = "This window cannot use a camera. Paste the link instead.";
export const NO_QR_READER = "The QR reader could not be loaded. Paste the link instead, or try again.";

export function QrInput({ onText, autoStart = false }: { onText(text: string): void; autoStart?: boolean }) {
  const [open, setOpen] = useState(autoStart);
  const [error, setError] = useState<string | undefined>();
  const video = useRef<HTMLVideoElement>(null);
  const done = useRef(onText);
  done.current = onText;

  useEffect(() => {
    if (!open) return;
    let stream: MediaStream | undefined;
    let timer: ReturnType<typeof setInterval> | undefined;
    let stopped = false;
    const stop = () => {
      stopped = true;
      if (timer) clearInterval(timer);
      stream?.getTracks().forEach((t) => t.stop());
    };
    (async () => {
      if (!navigator.mediaDevices?.getUserMedia) {
        setError(NO_CAMERA_API);
        return;
      }
      try {
        stream = await navigator.mediaDevices.getUserMedia({ video: { facingMode: "environment" }, audio: false });
      } catch (e) {
        if (!stopped) setError(cameraFailure(e));
        return;
      }
      if (stopped) return stop();
      const v = video.current!;
      v.srcObject = stream;
      await v.play().catch(() => undefined);
      let jsQR: (typeof import("jsqr"))["default"];
      try {
        ({ default: jsQR } = await import("jsqr"));
      } catch {
        // The camera goes off with the reader it was on for; the next scan fetches it again.
        if (stopped) return;
        stop();
        setError(NO_QR_READER);
        return;
      }
      // Closed while the reader was on its way: no timer to read frames for nobody.
      if (stopped) return;
      const canvas = document.createElement("canvas");
      const ctx = canvas.getContext("2d", { willReadFrequently: true })!;
      timer = setInterval(() => {
        if (stopped || v.videoWidth === 0) return;
        canvas.width = v.videoWidth;
        canvas.height = v.videoHeight;
        ctx.drawImage(v, 0, 0);
        const img = ctx.getImageData(0, 0, canvas.width, canvas.height);
        const code = jsQR(img.data, img.width, img.height, { inversionAttempts: "dontInvert" });
        const text = code?.data.trim();
        if (text) {
          stop();
          setOpen(false);
          done.current(text);
        }
      }, 200);
    })();
    return stop;
  }, [open]);

  if (!open)
    return (
      <button
        type="button"
        onClick={() => {
          setError(undefined);
          setOpen(true);
        }}
      >
        Scan the QR code with the camera
      </button>
    );
  return (
    <div className="qr-input">
      {error ? (
        <p className="error" role="alert">
          {error}
        </p>
      ) : (
        <video ref={video} muted playsInline aria-label="Camera" width={240} height={180} />
      )}
      <button type="button" onClick={() => setOpen(false)}>
        {error ? "Close" : "Stop the camera"}
      </button>
    </div>
  );
}
