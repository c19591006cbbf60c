// Small drawing pieces shared by the screens.
import * as CheckboxPrimitive from '@radix-ui/react-checkbox';
import { Check, LoaderCircle } from 'lucide-react';
import { useEffect, useState } from 'react';
import { PERMISSION_KEYS } from './logic.js';
import { texts } from './texts.js';

const BUTTON_BASE =
  'inline-flex shrink-0 items-center justify-center gap-2 whitespace-nowrap rounded-md text-sm font-medium ' +
  'transition-colors outline-none select-none active:translate-y-px disabled:pointer-events-none ' +
  'disabled:opacity-50 focus-visible:ring-[3px] focus-visible:ring-ring [&_svg]:size-4 [&_svg]:shrink-0';

const BUTTON_VARIANTS = {
  primary: 'bg-primary text-primary-foreground hover:bg-primary/80',
  outline: 'border border-input bg-input/30 hover:bg-input/50',
  ghost: 'hover:bg-muted/50',
  destructive: 'bg-destructive/20 text-destructive hover:bg-destructive/30',
};

const BUTTON_SIZES = {
  default: 'h-8 px-3',
  sm: 'h-7 gap-1.5 rounded-sm px-2.5 text-[.8rem] [&_svg]:size-3.5',
  lg: 'h-9 px-4',
  icon: 'size-8',
};

export function Button({ variant = 'primary', size = 'default', className = '', ...props }) {
  return (
    <button
      type="button"
      className={`${BUTTON_BASE} ${BUTTON_VARIANTS[variant]} ${BUTTON_SIZES[size]} ${className}`}
      {...props}
    />
  );
}

export function Spinner({ className = '' }) {
  return (
    <LoaderCircle
      role="img"
      aria-label="Loading"
      className={`size-5 animate-spin text-muted-foreground ${className}`}
    />
  );
}

export function Logo({ className = '' }) {
  return (
    <svg viewBox="0 0 16 16" aria-hidden="true" className={className}>
      <rect width="16" height="16" rx="4" fill="var(--color-primary)" />
      <path
        d="M10.5 5.2A3.6 3.6 0 1 0 10.5 10.8"
        fill="none"
        stroke="var(--color-primary-foreground)"
        strokeWidth="2"
        strokeLinecap="round"
      />
    </svg>
  );
}

export function Title({ children }) {
  return <h1 className="text-xl font-semibold tracking-tight">{children}</h1>;
}

export function SmallLabel({ children, className = '' }) {
  return (
    <div className={`text-xs font-medium tracking-wide text-muted-foreground uppercase ${className}`}>
      {children}
    </div>
  );
}

// The current time, refreshed every second while the caller is on screen.
export function useNow() {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, []);
  return now;
}

// One switch row per permission, in the fixed order. `enabled` tells which rows may be switched.
export function PermissionRows({ values, enabled, onChange }) {
  return (
    <div className="flex flex-col gap-2">
      {PERMISSION_KEYS.map((key) => {
        const id = `permission-${key}`;
        const disabled = !enabled(key);
        return (
          <label
            key={key}
            htmlFor={id}
            data-permission={key}
            className={`flex items-center justify-between rounded-md bg-card/80 px-3 py-2.5 text-sm ${
              disabled ? 'opacity-50' : 'cursor-pointer'
            }`}
          >
            <span>{texts.permission[key]}</span>
            <CheckboxPrimitive.Root
              id={id}
              checked={values[key]}
              disabled={disabled}
              onCheckedChange={(checked) => onChange(key, checked === true)}
              className="peer grid size-4 shrink-0 place-items-center rounded-[4px] border border-input bg-input/30 outline-none transition-colors focus-visible:ring-[3px] focus-visible:ring-ring disabled:cursor-not-allowed data-[state=checked]:border-primary data-[state=checked]:bg-primary data-[state=checked]:text-primary-foreground"
            >
              <CheckboxPrimitive.Indicator className="grid place-items-center">
                <Check className="size-3.5" strokeWidth={3} />
              </CheckboxPrimitive.Indicator>
            </CheckboxPrimitive.Root>
          </label>
        );
      })}
    </div>
  );
}
