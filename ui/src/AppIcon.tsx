import { useState, type CSSProperties } from 'react';

export interface AppIconProps {
  appKey: string;
  /** The app's name, whose initial stands in when the icon file is missing. */
  name: string;
  size: number;
  className?: string;
  /** Class and style of the stand-in. */
  fallbackClassName: string;
  fallbackStyle?: CSSProperties;
}

/** An app's embedded icon. A missing file must not leave a broken-image glyph: the app's initial shows instead. */
export function AppIcon({ appKey, name, size, className, fallbackClassName, fallbackStyle }: AppIconProps) {
  const [failed, setFailed] = useState(false);
  if (failed) {
    return (
      <span className={fallbackClassName} style={fallbackStyle} aria-hidden="true">
        {name.charAt(0).toUpperCase()}
      </span>
    );
  }
  return (
    <img
      className={className}
      src={`/apps/${appKey}.png`}
      alt=""
      width={size}
      height={size}
      draggable={false}
      onError={() => setFailed(true)}
    />
  );
}
